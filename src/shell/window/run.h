// The desktop application's start: `run` is all that the executable's entry calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/updater_plugin.h"
#include "shell/window/shell.h"

namespace brim::shell {

// The single-instance plug-in's callback: the launch's link goes to the deep-link plug-in,
// then the window "main" shows itself and takes the focus. The working directory is not used.
void on_second_instance(Shell& shell, const std::vector<std::string>& arguments,
                        const std::string& working_directory);

// The builder with the application's plug-ins in their order (single-instance, opener, dialog,
// deep-link, updater, process, beside the framework's own facilities), the set-up step and the
// command dispatcher. The running executable's path is saved here, for restart and install;
// `updater` is the build's settings unless a test passes its own (its executable, when set, is
// the one the updater replaces).
// `executable`, when given, is the one restart starts instead (a test's: the real program).
ShellBuilder application_builder(const AppContext& context, UpdaterSettings updater,
                                 std::optional<std::filesystem::path> executable = std::nullopt);

// Assembles the application, builds the compiled-in context on a start-up thread with an 8 MiB
// stack, then runs the application on this thread. Never returns: the process ends with the
// application's exit status, or 101 after a fatal start-up failure.
[[noreturn]] void run(std::vector<std::string> arguments);

}  // namespace brim::shell
