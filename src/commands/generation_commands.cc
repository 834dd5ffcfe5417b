/*
 * Two generation commands that read the same required `request` argument into a
 * CoreGenerateRequest and make one desktop core call each: one computes an estimate, the other
 * starts a generation. A core failure becomes the rejection text; a success is written by
 * json_result, which can itself reject with "JSON error: ...".
 */
#include "commands/generation_commands.h"

#include "commands/records.h"
#include "desktop_core/generation/estimate.h"
#include "desktop_core/generation/start.h"

namespace brim::commands {

Outcome core_estimate_generation(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(CoreGenerateRequest request, deserialize_generate_request_arg(args, "request"));
  auto estimate = compute_generation_estimate(*env.state.core, request);
  if (!estimate) return reject(estimate.error());
  return json_result(*estimate);
}

Outcome core_generate_on_node(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(CoreGenerateRequest request, deserialize_generate_request_arg(args, "request"));
  // Unlike the estimate, which gets the dereferenced core, this call receives `env.state.core`
  // itself, and the request is moved into it.
  auto started = create_generation(env.state.core, std::move(request));
  if (!started) return reject(started.error());
  return json_result(*started);
}

}  // namespace brim::commands
