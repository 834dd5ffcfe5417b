// Submitting a pending generation: what an observer worker does with a Submit job. The owner is
// checked, the local input files are found again when the job was rebuilt, the attempt is marked
// in the edge's parameters before the first request leaves, and the request goes to the service
// with the generation's idempotency key (the same on every attempt). An image answer is
// delivered and recorded; a video task's reference turns the job into Accepted.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "desktop_core/generation_request/prepared_generation.h"
#include "desktop_core/observer/generation_job.h"

namespace brim {

class DesktopCore;

// Disposes of the job: hands it on, retries it, records it failed or drops it.
void submit_pending_generation(DesktopCore& core, GenerationJob job, bool first_attempt);

// The input files of a stored request, from the "inputs" of the edge's parameters and the
// project's graph read through the job's connection (text inputs send no file). `local_error`
// only for what may pass (the graph unreadable, the resolver short of memory or descriptors, the
// assets folder not creatable on a full or read-only disk); an input whose file cannot be used
// (a link out of the project or a loop, in its path or as the assets folder) is
// `recovery_failed` "node {id} asset cannot be used: {the resolver's message}".
Result<std::vector<LocalInputFile>> restore_local_inputs(GenerationJob& job);

// The "values" object of the parameters (a copy); `recovery_failed` "generation values are
// invalid" otherwise.
Result<nlohmann::json> read_generation_values(const nlohmann::json& params);

// The parameters with "submission" → "attempted" set to true, other keys kept.
Result<nlohmann::json> mark_params_attempted(const nlohmann::json& params);

// The task reference of a video answer: its text "id". `submission_ambiguous` "video response
// omitted id" when it is missing, not a text or empty.
Result<std::string> read_video_task_ref(const nlohmann::json& response);

}  // namespace brim
