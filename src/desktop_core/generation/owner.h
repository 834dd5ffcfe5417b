// The check that a generation is followed only under the account that started it.
#pragma once

#include "common/error.h"
#include "desktop_core/observer/generation_job.h"

namespace brim {

class DesktopCore;

// Makes sure `job.credential` holds a current credential of the signed-in account (obtained when
// the job has none, adopted in place when the account's credential changed), and that the edge
// may be followed under it: its owner must be that account ("account_mismatch" "pending
// generation belongs to a different account"); an edge without an owner only when it already
// has a task reference ("recovery_deferred" "ownerless pending submission cannot be replayed
// safely"). Blocking (it may ask the service).
Result<void> check_generation_owner(DesktopCore& core, GenerationJob& job);

}  // namespace brim
