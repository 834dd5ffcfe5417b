// The check by which a pending generation is followed only under the account that started it.
//
// Runs on an observer worker before a job talks to the service; takes no core lock (the account
// provider guards its own state).
#pragma once

#include "common/error.h"
#include "desktop_core/generation/generation_codes.h"

namespace brim {

class DesktopCore;
struct GenerationJob;

// Makes sure the job holds a current credential (checking the one it has, which may be replaced
// by a newer one of the same account, or obtaining one when it has none), then compares the
// edge's owner with the credential's user byte for byte: another owner fails with
// `account_mismatch` "pending generation belongs to a different account". An edge without an
// owner passes only when its task already exists on the service (a task reference); otherwise
// `recovery_deferred` "ownerless pending submission cannot be replayed safely".
Result<void> check_generation_owner(DesktopCore& core, GenerationJob& job);

}  // namespace brim
