// src/shell/window: the process's start and the application (run, set-up step, app context),
// the Shell, the window "main", dropped files and deep links.
//
// The desktop application, assembled like this:
//
//   ShellBuilder builder;
//   builder.plugin(...)...;                 // in their order
//   builder.setup(step).invoke_handler(h);  // the set-up step, then the command dispatcher
//   int status = builder.run(context, options);
//
// `run` calls gtk_init_check first. With a display, a GtkApplication with HANDLES_COMMAND_LINE
// keeps one instance per session bus: a second launch hands its arguments and working directory
// to the running one (the single-instance plug-in's callback) and ends with 0 before any window
// of its own exists. The primary's first launch creates the window "main", then runs the set-up
// step; when the last window closes, `run` returns 0 once the background work has ended (Skill
// downloads still running are cancelled then, so that none holds the end). Without a display, a
// plain GApplication with the same id still hands a second launch over; a primary cannot run and
// ends with 101.
//
// Fatal start-up failures end the process with status 101 (fatal_exit) and a line that carries
// the error: no session bus, no window, a failed set-up step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_env.h"
#include "commands/invocation.h"
#include "common/error.h"
#include "platform/opener.h"
#include "platform/worker_pool.h"
#include "shell/plugins/plugins.h"
#include "shell/web/event_hub.h"
#include "shell/window/app_context.h"
#include "shell/window/shell_app.h"

typedef struct _GApplication GApplication;
typedef struct _WebKitWebContext WebKitWebContext;

namespace brim::shell {

class MainWindow;
class Shell;

// The set-up step: called once, on the user-interface thread, right after the window "main" was
// created. Fails with the error text that stops the start.
using SetupStep = std::function<MsgResult<void>(Shell& shell)>;
// Answers one front-end command call (plug-in calls included) with the application's state.
// `caller` says which window and document the call came from (plug-in permissions use it).
using InvokeHandler = std::function<void(Shell& shell, const commands::CommandEnv& env,
                                         commands::Invocation call, const PluginCaller& caller)>;

struct ShellOptions {
  // The process's arguments, program first.
  std::vector<std::string> arguments;
  // The system opener unless given.
  std::shared_ptr<platform::Opener> opener;
  // Called on the user-interface thread once the set-up step has succeeded.
  std::function<void(Shell&)> on_ready;
};

// The running application. Lives on the user-interface thread.
class Shell {
 public:
  Shell(const AppContext& context, ShellOptions options, PluginSet plugins, SetupStep setup,
        InvokeHandler invoke);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const { return context_; }
  // The process's arguments, program first.
  const std::vector<std::string>& arguments() const { return options_.arguments; }
  // The application handle that commands and sinks hold.
  const std::shared_ptr<ShellApp>& app() const { return app_; }
  EventHub& events() { return events_; }
  const PluginSet& plugins() const { return plugins_; }
  MainWindow* main_window() { return window_.get(); }

  // The set-up step hands over the state every command receives (once).
  void manage(AppState state);
  // That state, nullptr before set-up handed it over.
  const AppState* state() const { return env_ ? &env_->state : nullptr; }
  // The blocking workers of the commands and plug-ins.
  WorkerPool& pool() { return pool_; }

  // Before the process image is replaced: the window "main" closes and the web view's context is
  // dropped, so that the web processes end.
  void drop_window_and_web_context();

  // The service base URL that set-up checked: the front-end's documents may reach its origin
  // (their content-security policy names it).
  void set_service_base_url(std::string_view base_url);

  // Runs `task` on the user-interface thread after everything posted before it, from the queue
  // rather than from the caller's stack; dropped unrun when the shell is gone by then. Any thread.
  void post(std::move_only_function<void(Shell&)> task);

  // Sends an event to every listener, page and native, now (user-interface thread).
  void emit_now(std::string_view event, std::string_view payload_json);

  // Ends the event loop; `run` then returns 0.
  void quit();

  // What the application does, called by the application object (user-interface thread):
  // the primary's own launch (window "main", then the set-up step), and a later launch.
  void start(GApplication* application);
  void second_instance(const std::vector<std::string>& arguments, const std::string& cwd);

 private:
  void on_page_message(std::string text);
  void reply(std::string_view page, std::uint64_t call, const commands::Reply& reply);

  AppContext context_;
  ShellOptions options_;
  WorkerPool pool_;
  std::shared_ptr<ShellApp> app_;
  PluginSet plugins_;
  SetupStep setup_;
  InvokeHandler invoke_;
  EventHub events_;
  std::optional<commands::CommandEnv> env_;
  std::string current_page_;  // the bridge token of the document that last spoke
  std::unique_ptr<MainWindow> window_;
  GApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool started_ = false;
  // Reply and other tasks queued on the user-interface thread check that the shell still exists.
  std::shared_ptr<Shell*> self_;
};

class ShellBuilder {
 public:
  ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
  ShellBuilder& setup(SetupStep step);
  ShellBuilder& invoke_handler(InvokeHandler handler);

  // Runs the application until its last window closes and returns the exit status (0), or the
  // status a second launch was answered with. See the top of this file.
  int run(const AppContext& context, ShellOptions options);

 private:
  PluginSet plugins_;
  SetupStep setup_;
  InvokeHandler invoke_;
};

}  // namespace brim::shell
