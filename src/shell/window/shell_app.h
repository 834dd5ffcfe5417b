// The window's application handle: what front-end commands reach of the running desktop
// application (the asset scope, the event channel, the system opener, the blocking workers).
//
// Every event goes through one UiQueue, and so does every reply of the command bridge: any
// thread may send without waiting (the user-interface thread may hold the core lock while a
// worker sends), and what one thread sends reaches the page in the order it was sent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/glib/ui_queue.h"
#include "commands/app_handle.h"
#include "platform/asset_scope.h"
#include "platform/opener.h"
#include "platform/worker_pool.h"

namespace brim::shell {

class ShellApp : public commands::AppHandle {
 public:
  // Where events go, on the user-interface thread.
  using EventSink = std::function<void(const std::string& name, const std::string& payload)>;

  // `pool` must outlive every job it runs; the shell owns it.
  ShellApp(std::shared_ptr<platform::Opener> opener, WorkerPool& pool);

  platform::AssetScope& asset_scope() override { return scope_; }
  void emit_event(std::string_view name, std::string payload_json) override;
  platform::Opener& opener() override { return *opener_; }
  MsgResult<void> spawn_blocking(std::move_only_function<void()> job) override;

  // Runs `task` on the user-interface thread after everything posted before it.
  void post(UiQueue::Task task) { ui_->post(std::move(task)); }

  // User-interface thread, once, before events are sent; events sent before are dropped.
  void set_event_sink(EventSink sink);

 private:
  std::shared_ptr<UiQueue> ui_;
  WorkerPool& pool_;
  platform::AssetScope scope_;
  std::shared_ptr<platform::Opener> opener_;
  std::shared_ptr<EventSink> sink_;  // read on the user-interface thread only
};

}  // namespace brim::shell
