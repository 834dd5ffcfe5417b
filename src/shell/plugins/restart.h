// Restarting the application in place ("plugin:process|restart").
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "commands/invocation.h"

namespace brim::shell {

class Shell;

// How long running background work may take to finish before a restart gives up.
inline constexpr std::chrono::seconds kRestartDrainLimit{10};
// How long the web processes may take to end once the window is gone; then they are killed.
inline constexpr std::chrono::seconds kRestartReapLimit{5};

inline constexpr std::string_view kRestartBusyText =
    "Could not restart the application: background work is still running";

// User-interface thread. In order: (1) the shell's workers, the agent endpoint's tool calls and
// the generation observer's workers start nothing more, and the running jobs get up to
// kRestartDrainLimit to finish; when one is still running, all of them take work again and
// `responder` rejects with kRestartBusyText; (2) the window closes and the web view's context
// goes, and the main loop runs until this process has no child left (GLib's child watches reap
// the web processes), at most kRestartReapLimit, then what is left is killed and reaped; (3)
// `executable` replaces the process with `argv0` alone as its arguments, so that no link of the
// first start comes back. Returns only after a refusal.
void restart_application(Shell& shell, const std::filesystem::path& executable,
                         const std::string& argv0, commands::Responder responder);

}  // namespace brim::shell
