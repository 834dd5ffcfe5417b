// Starting a generation: the request is checked, a pending node and its generation edge are
// recorded in the open project, and the submission is handed to the observer.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "desktop_core/generation_request/generate_request.h"

namespace brim {

class DesktopCore;

// Answers {"edgeId", "nodeId", "submissionPending": true, "taskStatus": null}. Blocks on the
// network (the catalog): call it off the user-interface thread.
Result<nlohmann::json> create_generation(const std::shared_ptr<DesktopCore>& core,
                                         CoreGenerateRequest request);

}  // namespace brim
