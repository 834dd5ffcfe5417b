// Taking up a project's unfinished generations when it is opened: one observer job for every
// pending edge that has no job in this process yet.
#pragma once

#include <memory>

#include "common/error.h"

namespace brim {

class DesktopCore;

// The core's resume hook (set-up installs it as `DesktopCoreOptions::resume_pending`); runs after
// a project has become the open one, without the core state lock held.
//
// Under the core state lock it copies the set of live edges, then reads the open project's graph;
// every pending edge ("queued" or "running" exactly, or no task status and an idempotency key)
// that is not in that copy gets its own connection, a generation hold of the project's lock and
// its own live-edge token. An edge that fails writes one diagnostic line (its id and the code:
// `recovery_failed` for a missing child node, `local_error`, `project_lock_failed`) and is left
// for the next opening. After the lock is released the jobs are queued in graph order: `Poll`
// for an edge with a task reference, otherwise `Submit` (not a first attempt), without inputs or
// credential. Fails as a whole with `core_unavailable` (a poisoned lock, or a closed queue, which
// drops the jobs not yet sent), `no_active_project` or `local_error` (the graph).
Result<void> resume_generation_jobs(const std::shared_ptr<DesktopCore>& core);

}  // namespace brim
