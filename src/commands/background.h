// The frame of the background commands: the call moves into one job on a blocking worker, which
// reads the arguments there, runs the body and replies. The user-interface thread never waits.
//
// A body that ends abnormally (an exception escapes it), or a job that cannot be started, is
// answered with the command's label followed by " stopped unexpectedly: " and the description of
// the failure. The frame takes no lock, sets no limit and sends no event of its own.
#pragma once

#include <string_view>

#include "commands/command_env.h"
#include "commands/invocation.h"

namespace brim::commands {

struct BackgroundCommand {
  std::string_view label;  // e.g. "Gallery search"
  CommandBody body;
};

// Takes over `call` and answers it from a worker (or at once when no worker can be started).
void start_background_command(const CommandEnv& env, Invocation call,
                              const BackgroundCommand& command);

// "{label} stopped unexpectedly: {description}".
std::string stopped_unexpectedly_text(std::string_view label, std::string_view description);

// Answers `responder` with the outcome of `run`, turning an escaping exception into the
// label's text. Shared by the background frame and the synchronous path.
void run_and_reply(std::string_view label, Responder& responder,
                   const std::function<Outcome()>& run);

}  // namespace brim::commands
