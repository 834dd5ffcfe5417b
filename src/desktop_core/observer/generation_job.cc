/*
 * Queue operations for generation jobs: immediate hand-off to the workers, delayed hand-off
 * through the scheduler, and retries that count attempts and pick a delay. Each function takes the
 * job by value, so a queue that refuses it drops it and only a diagnostic remains.
 */
#include "desktop_core/observer/generation_job.h"

#include <algorithm>
#include <limits>

#include "desktop_core/delivery/delivery.h"
#include "desktop_core/graph/core.h"

namespace brim {

std::chrono::seconds backoff_delay(std::uint64_t attempts) {
  // Attempts 0 and 1 both give shift 0; the shift stops at 5. For example, 3 attempts give shift
  // 2, so 2 << 2 = 8 seconds.
  const std::uint64_t shift = std::min<std::uint64_t>(std::max<std::uint64_t>(attempts, 1) - 1, 5);
  // At shift 5 the value is 64, which the 60-second cap cuts to 60.
  return std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{2} << shift, 60));
}

Result<void> enqueue_observer_job(DesktopCore& core, GenerationJob job) {
  if (!core.observer_jobs().send(std::make_unique<GenerationJobTask>(std::move(job)))) {
    return std::unexpected(
        core_error(codes::kCoreUnavailable, "generation observer is unavailable"));
  }
  return {};
}

Result<void> schedule_observer_job(DesktopCore& core, GenerationJob job,
                                   std::chrono::nanoseconds delay) {
  // A negative delay is treated like zero.
  if (delay <= std::chrono::nanoseconds::zero()) return enqueue_observer_job(core, std::move(job));
  const auto due = core.clock()->now() + std::chrono::duration_cast<Clock::duration>(delay);
  if (!core.observer_scheduler().send(
          DelayedJob{due, std::make_unique<GenerationJobTask>(std::move(job))})) {
    return std::unexpected(
        core_error(codes::kCoreUnavailable, "generation scheduler is unavailable"));
  }
  return {};
}

DeliveryHooks flush_failure_to_diagnostics(const DesktopCore& core, const std::string& edge_id) {
  DeliveryHooks hooks;
  // The core is captured by reference, so the hooks must not outlive it; the edge id is copied.
  hooks.flush_failed = [&core, edge_id](const CoreError& error) {
    core.diagnose(edge_id, error.code, error.message);
  };
  return hooks;
}

void retry_observer_job(DesktopCore& core, GenerationJob job, const CoreError& error,
                        RetryDelay delay) {
  // Saturating increment: at the maximum the count stays put instead of wrapping to zero.
  if (job.attempts < std::numeric_limits<std::uint64_t>::max()) ++job.attempts;
  // Copied before the job is moved into the scheduler.
  const std::string edge_id = job.edge.id;
  // Only the exact count 5 writes this, so later retries of the same job stay quiet.
  if (job.attempts == 5) core.diagnose(edge_id, error.code);
  const auto wait =
      delay == RetryDelay::kFixed ? std::chrono::seconds(60) : backoff_delay(job.attempts);
  if (auto queued = schedule_observer_job(core, std::move(job), wait); !queued) {
    core.diagnose(edge_id, queued.error().code);
  }
}

bool is_retryable_error_code(std::string_view code) {
  return code == codes::kApiTransient || code == codes::kApiUnavailable ||
         code == codes::kAuthUnavailable || code == "submission_ambiguous";
}

void GenerationJobTask::run(const std::shared_ptr<DesktopCore>& core) {
  // The job is moved out, so a task runs its job once.
  process_observer_job(core, std::move(job_));
}

}  // namespace brim
