/*
 * Starts the desktop application: run builds the start-up context, exits fatally if that fails,
 * then runs the shell made by application_builder and ends the process with its status. The
 * builder registers the plug-ins in a fixed order and makes setup_application the set-up step. It
 * also routes front-end calls through answer_front_end_call, whose plug-in calls go to the shell's
 * plug-in set. A second launch's arguments reach on_second_instance.
 */
#include "shell/window/run.h"

#include "app/bridge.h"
#include "common/fatal.h"
#include "platform/process_image.h"
#include "shell/window/main_window.h"
#include "shell/window/setup_step.h"

namespace brim::shell {

void on_second_instance(Shell& shell, const std::vector<std::string>& arguments,
                        const std::string& /*working_directory*/) {
  // Without a deep-link plug-in the arguments are ignored, yet the window is still raised.
  if (auto* deep_link = shell.plugins().find<DeepLinkPlugin>()) {
    deep_link->handle_arguments(arguments);
  }
  if (auto* window = shell.main_window()) window->present();
}

ShellBuilder application_builder(const AppContext& context, UpdaterSettings updater,
                                 std::optional<std::filesystem::path> executable) {
  // Saved now: restart and the updater's install use the executable this process started from.
  if (!executable) {
    if (auto path = platform::current_executable_path()) executable = std::move(*path);
  }
  // A caller's updater executable wins; otherwise the updater replaces the same executable restart
  // uses, which stays empty if the path lookup failed.
  if (!updater.executable) updater.executable = executable;
  ShellBuilder builder;
  builder.plugin(std::make_unique<SingleInstancePlugin>(on_second_instance))
      .plugin(std::make_unique<OpenerPlugin>())
      .plugin(std::make_unique<DialogPlugin>())
      .plugin(std::make_unique<DeepLinkPlugin>(context.deep_link_schemes))
      .plugin(std::make_unique<UpdaterPlugin>(std::move(updater)))
      .plugin(std::make_unique<ProcessPlugin>(executable))
      // The framework's own facilities.
      .plugin(std::make_unique<AppInfoPlugin>(context.product_name, context.version,
                                              context.identifier))
      .plugin(std::make_unique<EventPlugin>())
      .plugin(std::make_unique<PathPlugin>(context.identifier))
      .plugin(std::make_unique<WindowPlugin>())
      .plugin(std::make_unique<WebviewPlugin>());
  builder.setup([](Shell& shell) { return setup_application(shell); })
      .invoke_handler([](Shell& shell, const commands::CommandEnv& env, commands::Invocation call,
                         const PluginCaller& caller) {
        answer_front_end_call(env, std::move(call),
                              [&shell, &caller](commands::Invocation plugin_call) {
                                shell.plugins().answer(std::move(plugin_call), caller);
                              });
      });
  return builder;
}

void run(std::vector<std::string> arguments) {
  auto context = build_context_on_startup_thread();
  if (!context) fatal_exit(context.error());
  ShellOptions options;
  options.arguments = std::move(arguments);
  const int status =
      application_builder(*context, default_updater_settings()).run(*context, std::move(options));
  flush_and_exit(status);
}

}  // namespace brim::shell
