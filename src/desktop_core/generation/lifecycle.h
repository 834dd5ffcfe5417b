// Recording a generation's lifecycle: every change the observer records about a generation
// (running, succeeded, failed) is one write of the generated node and its edge under the job's
// write gate, followed by one "generation-updated" notice naming the job's own project.
//
// Called on the observer's workers; the only lock taken is the job's write gate.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.h"
#include "desktop_core/observer/generation_job.h"
#include "storage/db/lineage_db.h"
#include "storage/db/lineage_write.h"

namespace brim {

class DesktopCore;

// Why a lifecycle write failed: the error as the observer reports it (`core_unavailable` for an
// unusable gate, `local_error` with the store's message otherwise) and, beside it, whether the
// node or the edge is gone (then writing again can never succeed).
struct GenerationRecordError {
  CoreError error;
  bool rows_gone = false;
};

// Takes the write gate a connection carries. `core_unavailable` "desktop core state lock is
// poisoned" when it is unusable (or when the connection carries none).
Result<LineageWriteGate::Guard> lock_job_write_gate(const LineageDb& db);

// Writes `update` to the node and the edge and, while the gate is still held, sends
// "generation-updated" with `project_id` and the node id.
std::expected<void, GenerationRecordError> record_generation_update(
    DesktopCore& core, LineageDb& db, std::string_view project_id, std::string_view edge_id,
    std::string_view node_id, const GenerationUpdate& update);

// Makes sure `update` is written in the end: on failure the job becomes an Update job with it and
// is retried with the back-off. A job whose node or edge is gone writes the diagnostic line
// (`local_error`) once and is dropped instead.
void apply_generation_update(DesktopCore& core, GenerationJob job, GenerationUpdate update);

// The title of a generated node: "{type} (running...)", "{type}", "{type} (failed)".
std::string running_title(std::string_view node_type);
std::string failed_title(std::string_view node_type);

// The update that ends a generation as failed with `message` (the node, its lineage and the
// reason stay).
GenerationUpdate failed_update(std::string_view node_type, std::string message);

}  // namespace brim
