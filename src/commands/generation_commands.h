// The generation commands of the front-end. Each runs in the background frame; a core error
// rejects with "{code}: {message}".
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

// Background (label "desktop core estimate"): takes `request` (a CoreGenerateRequest) and answers
// {"affordable", "currency", "estimate"} from the service. Changes nothing.
Outcome core_estimate_generation(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
