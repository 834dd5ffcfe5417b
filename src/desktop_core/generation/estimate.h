// The cost estimate of a generation request: the request is checked exactly as a start would
// check it, then the maker's service says what it would cost and whether the signed-in account
// can afford it. Nothing is recorded or queued.
//
// Blocking (the credential check, the catalog and the estimate itself go over the network): run
// it on a blocking worker. The core state lock is held only while the graph is read.
#pragma once

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "desktop_core/generation_request/generate_request.h"

namespace brim {

class DesktopCore;

// {"affordable": bool, "currency": "credits", "estimate": double}. An empty `projectId` prices
// the request against the open project, its input files included.
Result<nlohmann::json> compute_generation_estimate(DesktopCore& core,
                                                   const CoreGenerateRequest& request);

}  // namespace brim
