// What a front-end command reaches of the running application besides `AppState`: the web
// view's asset scope, the front-end's event channel, the system opener and the pool of blocking
// workers.
//
// The desktop window and the headless command runner each provide one. It lives as long as the
// application; background jobs hold a share of it until they have replied.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/asset_scope.h"
#include "platform/opener.h"

namespace brim::commands {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The folders whose files the web view may load.
  virtual platform::AssetScope& asset_scope() = 0;

  // Sends the front-end event `name` with its payload (compact JSON) to every web view. Called
  // from any thread; events sent by one thread arrive in the order they were sent, and before a
  // reply that the same thread sends afterwards. A failure to deliver is ignored.
  virtual void emit_event(std::string_view name, std::string payload_json) = 0;

  virtual platform::Opener& opener() = 0;

  // Runs `job` on a blocking worker. Fails (without running the job, which is then dropped)
  // only when no worker can be started.
  virtual MsgResult<void> spawn_blocking(std::move_only_function<void()> job) = 0;
};

}  // namespace brim::commands
