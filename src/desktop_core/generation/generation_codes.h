// The error codes of a generation's submission and of taking pending generations up again.
#pragma once

#include <string_view>

namespace brim::codes {

// A stored generation cannot be submitted or followed as it is.
inline constexpr std::string_view kRecoveryFailed = "recovery_failed";
// A pending submission without an owner account: it is left for a later opening.
inline constexpr std::string_view kRecoveryDeferred = "recovery_deferred";
// The service may or may not have taken the submission: it is sent again with its key.
inline constexpr std::string_view kSubmissionAmbiguous = "submission_ambiguous";

}  // namespace brim::codes
