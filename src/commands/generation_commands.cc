#include "commands/generation_commands.h"

#include "commands/records.h"
#include "common/json_writer.h"
#include "desktop_core/generation/estimate.h"

namespace brim::commands {

Outcome core_estimate_generation(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(CoreGenerateRequest request, deserialize_generate_request_arg(args, "request"));
  auto estimate = compute_generation_estimate(*env.state.core, request);
  if (!estimate) return reject(estimate.error());
  return json::to_compact(*estimate);
}

}  // namespace brim::commands
