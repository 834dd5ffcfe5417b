/*
 * Writes a generation's progress into the lineage database and decides what a failed write means.
 * Each write holds the database's write gate for the whole call, including the change event that
 * follows it. A write whose edge or node row is gone is only diagnosed. Any other failure sends
 * the job back to the observer to try again with backoff, carrying the same update.
 */
#include "desktop_core/generation/lifecycle.h"

#include "desktop_core/graph/core.h"

namespace brim {

// A missing gate and a guard that could not be taken are both reported as a poisoned lock.
Result<LineageWriteGate::Guard> lock_job_write_gate(const LineageDb& db) {
  const auto& gate = db.write_gate();
  if (!gate) return std::unexpected(core_lock_poisoned());
  LineageWriteGate::Guard guard = gate->lock();
  if (!guard) return std::unexpected(core_lock_poisoned());
  return guard;
}

std::expected<void, GenerationRecordError> record_generation_update(
    DesktopCore& core, LineageDb& db, std::string_view project_id, std::string_view edge_id,
    std::string_view node_id, const GenerationUpdate& update) {
  auto guard = lock_job_write_gate(db);
  if (!guard) return std::unexpected(GenerationRecordError{std::move(guard).error()});
  auto written = update_generation_lifecycle(db, edge_id, node_id, update.title, update.file_path,
                                             update.task_status, update.cost, update.error,
                                             update.task_ref, update.billing_status);
  if (!written) {
    const GenerationWriteFailure kind = written.error().kind;
    return std::unexpected(GenerationRecordError{
        as_local_error(std::move(written).error().message),
        kind == GenerationWriteFailure::kNodeNotFound ||
            kind == GenerationWriteFailure::kEdgeNotFound});
  }
  emit_core_event(core, project_id, change_kinds::kGenerationUpdated, {std::string(node_id)});
  return {};
}

void apply_generation_update(DesktopCore& core, GenerationJob job, GenerationUpdate update) {
  auto recorded =
      record_generation_update(core, job.db, job.project_id, job.edge.id, job.node.id, update);
  if (recorded) return;
  if (recorded.error().rows_gone) {
    core.diagnose(job.edge.id, codes::kLocalError);
    return;
  }
  // The update is stored in the job so that the retry writes this same update again.
  job.kind = std::move(update);
  retry_observer_job(core, std::move(job), recorded.error().error, RetryDelay::kBackoff);
}

std::string running_title(std::string_view node_type) {
  return std::string(node_type) + " (running...)";
}

std::string failed_title(std::string_view node_type) {
  return std::string(node_type) + " (failed)";
}

// Only the title, the "failed" status and the message are set; for node type "image" the title is
// "image (failed)". Every other field keeps its default.
GenerationUpdate failed_update(std::string_view node_type, std::string message) {
  GenerationUpdate update;
  update.title = failed_title(node_type);
  update.task_status = "failed";
  update.error = std::move(message);
  return update;
}

}  // namespace brim
