// The generation commands of the front-end. Each runs in the background frame; a core error
// rejects with "{code}: {message}".
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

// Background (label "desktop core estimate"): takes `request` (a CoreGenerateRequest) and answers
// {"affordable", "currency", "estimate"} from the service. Changes nothing.
Outcome core_estimate_generation(const CommandEnv& env, const ArgReader& args);

// Background (label "desktop core generation"): takes `request` (a CoreGenerateRequest), records
// a pending node and its generation edge in the open project and hands the submission to the
// observer. Answers {"edgeId", "nodeId", "submissionPending": true, "taskStatus": null}.
Outcome core_generate_on_node(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
