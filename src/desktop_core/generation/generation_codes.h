// The error codes of a generation's submission and of taking pending generations up again.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brim::codes {

// A stored generation cannot be submitted or followed as it is.
inline constexpr std::string_view kRecoveryFailed = "recovery_failed";
// A pending submission without an owner account: it is left for a later opening.
inline constexpr std::string_view kRecoveryDeferred = "recovery_deferred";
// The service may or may not have taken the submission: it is sent again with its key.
inline constexpr std::string_view kSubmissionAmbiguous = "submission_ambiguous";

}  // namespace brim::codes

namespace brim {

// `recovery_failed` with an already formatted message.
inline CoreError recovery_failed_error(std::string message) {
  return core_error_formatted(codes::kRecoveryFailed, std::move(message));
}

}  // namespace brim
