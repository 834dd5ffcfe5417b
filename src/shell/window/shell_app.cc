/*
 * Implements the application handle: events are queued on the user-interface thread and handed to
 * a sink kept behind a shared pointer, and blocking jobs go to the shell's worker pool.
 */
#include "shell/window/shell_app.h"

namespace brim::shell {

ShellApp::ShellApp(std::shared_ptr<platform::Opener> opener, WorkerPool& pool)
    : ui_(std::make_shared<UiQueue>()),
      pool_(pool),
      opener_(std::move(opener)),
      sink_(std::make_shared<EventSink>()) {}

void ShellApp::emit_event(std::string_view name, std::string payload_json) {
  ui_->post([sink = sink_, name = std::string(name), payload = std::move(payload_json)] {
    // The sink is read when the task runs, not when it was posted; while it is still empty, the
    // event is dropped.
    if (*sink) (*sink)(name, payload);
  });
}

MsgResult<void> ShellApp::spawn_blocking(std::move_only_function<void()> job) {
  return pool_.spawn(std::move(job));
}

void ShellApp::set_event_sink(EventSink sink) { *sink_ = std::move(sink); }

}  // namespace brim::shell
