#include "shell/plugins/updater_plugin.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "shell/window/shell.h"

namespace brim::shell {

namespace {

// The download's progress, as {"event": "Started", "data": {"contentLength": n|null}}, then
// {"event": "Progress", "data": {"chunkLength": n}}..., then {"event": "Finished"}.
constexpr std::string_view kProgressEvent = "updater://download-progress";

// Each call to this function builds a fresh callback with its own `started` flag, so every
// download begins with its own "Started" event.
Updater::Progress progress_events(std::shared_ptr<ShellApp> app) {
  return [app, started = false](std::uint64_t chunk, std::optional<std::uint64_t> length) mutable {
    nlohmann::json payload;
    // The first call always announces "Started" with the length, or null when it is unknown. A
    // zero chunk ends the call there; any other chunk is reported too. For example, (0, 1000)
    // sends only Started with 1000, while (512, nullopt) sends Started with null and then Progress
    // with 512.
    if (!started) {
      started = true;
      payload = {{"event", "Started"},
                 {"data", {{"contentLength", length ? nlohmann::json(*length) : nullptr}}}};
      app->emit_event(kProgressEvent, json::to_compact(payload));
      if (chunk == 0) return;
    }
    payload = {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}};
    app->emit_event(kProgressEvent, json::to_compact(payload));
  };
}

void finished(ShellApp& app) { app.emit_event(kProgressEvent, R"({"event":"Finished"})"); }

}  // namespace

UpdaterPlugin::UpdaterPlugin(UpdaterSettings settings)
    : updater_(std::make_shared<Updater>(std::move(settings))) {}

void UpdaterPlugin::attach(Shell& shell) { app_ = shell.app(); }

bool UpdaterPlugin::handle(std::string_view command, commands::Invocation& call,
                           const PluginCaller&) {
  if (command != "check" && command != "download" && command != "install" &&
      command != "download_and_install") {
    return false;
  }
  // Shared with the job, so that the call is still answered when no worker can take it.
  auto responder = std::make_shared<commands::Responder>(std::move(call.responder));
  // Left empty here; each accepted command sets it below.
  std::move_only_function<void()> job;
  auto updater = updater_;
  auto app = app_;
  if (command == "check") {
    job = [updater, responder]() {
      auto found = updater->check();
      // `found` is an error or an optional update; a check that finds no update resolves with
      // "null".
      if (!found) return responder->reject(std::move(found).error());
      responder->resolve(*found ? update_info_json(**found) : std::string("null"));
    };
  } else if (command == "download") {
    job = [updater, app, responder]() {
      if (auto done = updater->download(progress_events(app)); !done) {
        return responder->reject(std::move(done).error());
      }
      finished(*app);
      responder->resolve("null");
    };
  } else if (command == "install") {
    job = [updater, responder]() {
      if (auto done = updater->install(); !done) return responder->reject(std::move(done).error());
      responder->resolve("null");
    };
  } else if (command == "download_and_install") {
    // One job does both, one after the other: a job never waits for another of the pool.
    job = [updater, app, responder]() {
      if (auto done = updater->download(progress_events(app)); !done) {
        return responder->reject(std::move(done).error());
      }
      finished(*app);
      if (auto done = updater->install(); !done) return responder->reject(std::move(done).error());
      responder->resolve("null");
    };
  } else {
    return false;
  }
  // When no worker takes the job, the job's own copy of the responder may never run, so the call
  // is rejected through the copy kept here.
  if (auto spawned = app_->spawn_blocking(std::move(job)); !spawned) {
    responder->reject(std::move(spawned).error());
  }
  return true;
}

}  // namespace brim::shell
