// The record that carries one generation from step to step on the observer, and the queue
// operations every step uses to hand it on: now, after a delay, or as a retry with back-off.
//
// A job is moved by value, so exactly one queue or thread owns it at a time. It owns its own
// connection to the project's lineage database (which carries the project's write gate), a
// generation hold of the project's lock and the live-edge token of its edge; dropping the job
// releases all three. A job works on its own project, never on whichever project is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/generation_request/prepared_generation.h"
#include "desktop_core/observer/live_edges.h"
#include "desktop_core/observer/observer_job.h"
#include "storage/db/graph_records.h"
#include "storage/db/lineage_db.h"
#include "storage/project_lock.h"

namespace brim {

struct DeliveryHooks;

// What the next run of a job does, with its payload.
namespace job_kind {
struct Submit {
  bool first_attempt = false;
};
struct Accepted {};
struct Poll {};
// One lifecycle write of the node and its edge, kept as a job while it could not be written.
struct Update {
  std::string title;
  std::string task_status;
  std::optional<double> cost;
  std::optional<std::string> file_path;  // project-relative asset path
  std::optional<std::string> error;      // absent clears the edge's error
  std::optional<std::string> task_ref;
  std::optional<std::string> billing_status;
};
struct Discard {};
}  // namespace job_kind

using ObserverJobKind = std::variant<job_kind::Submit, job_kind::Accepted, job_kind::Poll,
                                     job_kind::Update, job_kind::Discard>;
using GenerationUpdate = job_kind::Update;

struct GenerationJob {
  AssetNode node;  // snapshot taken when the job was first built (its id and type are used)
  AssetEdge edge;  // snapshot of the generation edge, owner account and task reference included
  ObserverJobKind kind;
  LineageDb db;  // the job's own connection; it carries the project's write gate
  ProjectLock project_lock;  // a generation hold of the project's lock
  std::string project_id;    // the project's canonical folder, named in every notice
  // The local files to upload: present for a submission built in this run, absent for one
  // rebuilt when its project was opened again.
  std::optional<std::vector<LocalInputFile>> inputs;
  std::optional<AccountCredential> credential;
  std::uint64_t attempts = 0;  // retries since the last reset; saturates
  LiveEdgeToken live;          // released when the job is dropped, after its last write

  const std::shared_ptr<LineageWriteGate>& write_gate() const { return db.write_gate(); }
};

// Hands a generation job to a worker as one unit of observer work.
class GenerationJobTask final : public ObserverJob {
 public:
  explicit GenerationJobTask(GenerationJob job) : job_(std::move(job)) {}
  void run(const std::shared_ptr<DesktopCore>& core) override;
  // The job as it waits in a queue (tests look at what was queued).
  GenerationJob& job() { return job_; }

 private:
  GenerationJob job_;
};

// How a retry is delayed: the exponential back-off, or a fixed 60 seconds.
enum class RetryDelay { kBackoff, kFixed };

// The back-off after `attempts` retries: 2, 4, 8, 16, 32, then 60 seconds.
std::chrono::seconds backoff_delay(std::uint64_t attempts);

// Sends the job to the workers now. A closed queue drops the job: `core_unavailable`
// "generation observer is unavailable".
Result<void> enqueue_observer_job(DesktopCore& core, GenerationJob job);

// A zero delay sends the job to the workers now; any other hands it to the scheduler, due at the
// core clock's now plus `delay`. A closed scheduler queue drops the job: `core_unavailable`
// "generation scheduler is unavailable".
Result<void> schedule_observer_job(DesktopCore& core, GenerationJob job,
                                   std::chrono::nanoseconds delay);

// Counts an attempt and queues the job again after the chosen delay. The retry that brings the
// count to 5 writes the diagnostic line with the edge id and `error`'s code; a failure to queue
// writes it with the scheduling error's code (the job is lost then).
void retry_observer_job(DesktopCore& core, GenerationJob job, const CoreError& error,
                        RetryDelay delay);

// The submission failures worth trying again: api_transient, api_unavailable, auth_unavailable
// and submission_ambiguous.
bool is_retryable_error_code(std::string_view code);

// Delivery hooks for a job's result: a result published whose folder could not be flushed is
// delivered all the same, and the failure goes to the diagnostic line with `edge_id`.
DeliveryHooks flush_failure_to_diagnostics(const DesktopCore& core, const std::string& edge_id);

// The work done for one job on a worker: the step its kind names. An exception from the step
// never leaves it: a job whose task the service accepted is followed again as a poll with the
// back-off, any other is recorded "failed" with `local_error` "generation job stopped
// unexpectedly: {what}" through a fresh connection; when that cannot be written, the diagnostic
// line (with that text) is written and the row stays for the next opening.
void process_observer_job(const std::shared_ptr<DesktopCore>& core, GenerationJob job);

}  // namespace brim
