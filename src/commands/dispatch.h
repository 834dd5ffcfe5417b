// The command dispatcher: matches a front-end call's name, reads its arguments by key and runs
// it, synchronously on the calling (user-interface) thread or as a background job on a blocking
// worker, and answers it exactly once.
//
// The dispatcher holds no state and takes no lock; the objects in `AppState` guard themselves.
// It never touches the window: the bridge in front of it (the web view's, or the command
// runner's) turns a false return into "Command {name} not found" and refuses plug-in calls
// itself.
#pragma once

#include <string_view>

#include "commands/command_env.h"
#include "commands/invocation.h"

namespace brim::commands {

// Runs `call` when its name is a command of the application and answers it: a synchronous
// command has replied when this returns, a background command replies later from its worker.
// Returns false for an unknown name, leaving `call` untouched and unanswered. Names match byte
// for byte: case counts and nothing is trimmed.
bool dispatch_command(const CommandEnv& env, Invocation& call);

// The handler the bridge registers for the application's own commands (those without a
// "plugin:" prefix). The same as `dispatch_command`.
bool invoke_handler_entry(const CommandEnv& env, Invocation& call);

// "Command {name} not found", the bridge's answer for an unknown name.
std::string command_not_found_text(std::string_view name);

}  // namespace brim::commands
