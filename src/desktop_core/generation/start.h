// Starting a generation: the request is checked, a pending node and its generation edge are
// recorded in the open project, and the submission is handed to the observer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "desktop_core/generation_request/generate_request.h"

namespace brim {

class DesktopCore;

// A project has at most this many generations in flight: edges whose task is "queued" or
// "running", or that wait for their submission (no task status, an idempotency key).
inline constexpr std::ptrdiff_t kMaxGenerationsInFlight = 32;
inline constexpr std::string_view kGenerationCapacityCode = "generation_capacity";

// Checks the account (before anything else), the catalog, the open project, its generations in
// flight and the request; records a pending node with the edge that produces it; and hands the
// submission to the observer. Answers {"edgeId", "nodeId", "submissionPending": true,
// "taskStatus": null}. Nothing is recorded unless every check passed, including that the
// submission could ever send the request (a video's duration and aspect ratio). Blocks on the
// network (the account check, the catalog): call it off the user-interface thread.
Result<nlohmann::json> create_generation(const std::shared_ptr<DesktopCore>& core,
                                         CoreGenerateRequest request);

}  // namespace brim
