// What the dispatcher hands to every command body: the managed state and the application handle
// (the two injected arguments `state` and `app`).
#pragma once

#include <memory>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/args.h"
#include "commands/outcome.h"

namespace brim::commands {

struct CommandEnv {
  AppState state;
  std::shared_ptr<AppHandle> app;
};

// A command body: reads its arguments (the first failure is the rejection) and runs.
using CommandBody = Outcome (*)(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
