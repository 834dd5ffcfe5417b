// What an observer worker does with one generation job: the step its kind names.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/delivery/delivery.h"
#include "desktop_core/generation/generation_codes.h"
#include "desktop_core/generation/lifecycle.h"
#include "desktop_core/generation/owner.h"
#include "desktop_core/generation/submission.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/observer/generation_job.h"

namespace brim {
namespace {

constexpr std::chrono::seconds kPollInterval{2};

// A value of an application/x-www-form-urlencoded query: letters, digits and "*-._" stay, a
// blank becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

void discard(DesktopCore& core, GenerationJob job) {
  auto guard = lock_job_write_gate(job.db);
  if (!guard) {
    retry_observer_job(core, std::move(job), guard.error(), RetryDelay::kBackoff);
    return;
  }
  const std::string ids[] = {job.node.id};
  if (auto deleted = delete_nodes_cascade(job.db, ids); !deleted) {
    guard->release();
    retry_observer_job(core, std::move(job), as_local_error(std::move(deleted).error()),
                       RetryDelay::kBackoff);
    return;
  }
  emit_core_event(core, job.project_id, change_kinds::kNodesDeleted, {job.node.id});
}

void accepted(DesktopCore& core, GenerationJob job) {
  if (!job.edge.task_ref) {
    core.diagnose(job.edge.id, codes::kRecoveryFailed);
    return;
  }
  GenerationUpdate update;
  update.title = running_title(job.node.type);
  update.task_status = "running";
  update.task_ref = job.edge.task_ref;
  auto recorded =
      record_generation_update(core, job.db, job.project_id, job.edge.id, job.node.id, update);
  if (!recorded) {
    if (recorded.error().rows_gone) {
      core.diagnose(job.edge.id, codes::kLocalError);
      return;
    }
    retry_observer_job(core, std::move(job), recorded.error().error, RetryDelay::kBackoff);
    return;
  }
  emit_core_event(core, job.project_id, change_kinds::kNodesCreated, {job.node.id});
  const std::string edge_id = job.edge.id;
  job.kind = job_kind::Poll{};
  job.attempts = 0;
  if (auto queued = enqueue_observer_job(core, std::move(job)); !queued) {
    core.diagnose(edge_id, queued.error().code);
  }
}

const nlohmann::json* json_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The result of a finished video downloaded into the project's assets. `retry` marks a failure
// worth trying again as a poll: the service or the connection failed, not our side.
struct DownloadOutcome {
  Result<std::string> path;
  bool retry = false;
};

// A failure of the credential, not of the result: signed out, a session the service ended, or
// the account service out of reach. The result is paid for, so it waits for a usable credential.
bool is_credential_error_code(std::string_view code) {
  return code == codes::kNotAuthenticated || code == "auth_required" ||
         code == codes::kInvalidSession || code == codes::kAuthUnavailable ||
         code == codes::kAccountMismatch;
}

DownloadOutcome download_result(DesktopCore& core, GenerationJob& job) {
  auto stream = download_video_content(core, *job.credential, *job.edge.task_ref);
  if (!stream) {
    const bool retry = is_retryable_error_code(stream.error().code) ||
                       is_credential_error_code(stream.error().code);
    return {std::unexpected(std::move(stream).error()), retry};
  }
  AssetDownload download = asset_download_from_stream(std::move(*stream));
  // Whether the body broke off is our own flag, set where it happens, never read from a text.
  auto body_broken = std::make_shared<bool>(false);
  download.read_body = [read = std::move(download.read_body), body_broken](std::span<char> out) {
    auto n = read(out);
    if (!n) *body_broken = true;
    return n;
  };
  auto path =
      deliver_asset_download(job.db.project_dir(), std::move(download), job.node.id,
                             kMaxDeliveryBytes, flush_failure_to_diagnostics(core, job.edge.id));
  return {std::move(path), !path && *body_broken};
}

void poll(DesktopCore& core, GenerationJob job) {
  if (auto owner = check_generation_owner(core, job); !owner) {
    retry_observer_job(core, std::move(job), owner.error(), RetryDelay::kBackoff);
    return;
  }
  if (!job.edge.task_ref) {
    core.diagnose(job.edge.id, codes::kRecoveryFailed);
    return;
  }
  // The reference is the service's text: it goes into the path as one encoded segment.
  auto status =
      authorized_get(core, *job.credential, "/v1/videos/" + encode_path_segment(*job.edge.task_ref));
  if (!status) {
    retry_observer_job(core, std::move(job), status.error(), RetryDelay::kBackoff);
    return;
  }
  const nlohmann::json* state = json_member(*status, "status");
  const bool completed = state && state->is_string() && *state == "completed";
  const bool failed = state && state->is_string() && *state == "failed";
  if (!completed && !failed) {
    const std::string edge_id = job.edge.id;
    job.attempts = 0;
    if (auto queued = schedule_observer_job(core, std::move(job), kPollInterval); !queued) {
      core.diagnose(edge_id, queued.error().code);
    }
    return;
  }
  std::optional<std::string> error_text;
  if (const nlohmann::json* error = json_member(*status, "error")) {
    if (const nlohmann::json* message = json_member(*error, "message"); message && message->is_string()) {
      error_text = message->get<std::string>();
    }
  }

  auto usage = authorized_get(core, *job.credential,
                              "/v1/usage?taskRef=" + form_urlencode(*job.edge.task_ref));
  if (!usage) {
    retry_observer_job(core, std::move(job), usage.error(), RetryDelay::kBackoff);
    return;
  }
  if (!usage->is_array() || usage->empty()) {
    retry_observer_job(core, std::move(job),
                       core_error(codes::kApiUnavailable, "usage response omitted task settlement"),
                       RetryDelay::kBackoff);
    return;
  }
  const nlohmann::json& settlement = usage->front();
  const nlohmann::json* billing = json_member(settlement, "billingStatus");
  if (!billing || !billing->is_string()) {
    retry_observer_job(core, std::move(job),
                       core_error(codes::kApiUnavailable, "usage response omitted billing status"),
                       RetryDelay::kBackoff);
    return;
  }
  // A finished task is recorded once the service has settled its bill either way, whatever its
  // status; the word is kept as it came.
  const std::string billing_status = billing->get<std::string>();
  if (billing_status != "settled" && billing_status != "refunded") {
    retry_observer_job(core, std::move(job),
                       core_error(codes::kApiUnavailable, "generation settlement is still pending"),
                       RetryDelay::kBackoff);
    return;
  }
  std::optional<double> cost;
  if (const nlohmann::json* charged = json_member(settlement, "charged"); charged && charged->is_number()) {
    cost = charged->get<double>();
  }

  std::optional<std::string> file_path;
  bool delivery_failed = false;
  if (completed) {
    DownloadOutcome outcome = download_result(core, job);
    if (!outcome.path && outcome.retry) {
      // The service still holds the result: ask again later, as a poll.
      retry_observer_job(core, std::move(job), outcome.path.error(), RetryDelay::kBackoff);
      return;
    }
    if (outcome.path) {
      file_path = std::move(*outcome.path);
    } else {
      delivery_failed = true;
      error_text = "local delivery failed: " + outcome.path.error().message;
    }
  }
  const bool succeeded = completed && !delivery_failed;
  GenerationUpdate update;
  update.title = succeeded ? job.node.type : failed_title(job.node.type);
  update.task_status = succeeded ? "succeeded" : "failed";
  update.cost = cost;
  update.file_path = std::move(file_path);
  update.error = std::move(error_text);
  update.task_ref = job.edge.task_ref;
  update.billing_status = billing_status;
  job.attempts = 0;
  apply_generation_update(core, std::move(job), std::move(update));
}

// What a job's step could not take with it: enough to account for the generation when the step
// ends abnormally, after the job itself went down with it.
struct KeptGeneration {
  std::string node_id;
  std::string node_type;
  std::string edge_id;
  std::optional<std::string> task_ref;
  AssetEdge edge;
  std::string project_id;
  std::filesystem::path project_dir;
  std::shared_ptr<LineageWriteGate> write_gate;
  std::optional<ProjectLock> hold;  // a hold of its own, so the project stays locked meanwhile
  std::optional<AccountCredential> credential;
};

KeptGeneration keep_generation(const GenerationJob& job) {
  KeptGeneration kept{job.node.id,  job.node.type,  job.edge.id,          job.edge.task_ref,
                      job.edge,     job.project_id, job.db.project_dir(), job.write_gate(),
                      std::nullopt, job.credential};
  if (auto hold = retain_project_lock(job.project_lock)) kept.hold = std::move(*hold);
  return kept;
}

// A step ended with an exception, and its job is gone. A task the service accepted is followed
// again as a poll with the back-off (the result may be paid for); any other generation ends
// "failed" with `local_error` "generation job stopped unexpectedly: {what}", written through a
// fresh connection. When nothing can be written, the diagnostic line is written and the row
// stays pending for the next opening of the project.
void recover_stopped_job(DesktopCore& core, KeptGeneration kept, std::string_view what) noexcept {
  try {
    const CoreError error = core_error_formatted(
        codes::kLocalError, "generation job stopped unexpectedly: " + std::string(what));
    // The step may have handed the job on before it stopped: then the edge is still live.
    auto live = core.live_edges().add(kept.project_id, kept.edge_id);
    if (!live || !kept.hold) {
      core.diagnose(kept.edge_id, error.code, error.message);
      return;
    }
    auto db = open_lineage_db(kept.project_dir, kept.write_gate);
    if (!db) {
      core.diagnose(kept.edge_id, error.code, error.message);
      return;
    }
    AssetNode node;
    node.id = kept.node_id;
    node.type = kept.node_type;
    GenerationJob job{.node = std::move(node),
                      .edge = std::move(kept.edge),
                      .kind = job_kind::Poll{},
                      .db = std::move(*db),
                      .project_lock = std::move(*kept.hold),
                      .project_id = kept.project_id,
                      .inputs = std::nullopt,
                      .credential = std::move(kept.credential),
                      .attempts = 0,
                      .live = std::move(*live)};
    if (kept.task_ref) {
      retry_observer_job(core, std::move(job), error, RetryDelay::kBackoff);
      return;
    }
    auto recorded = record_generation_update(core, job.db, job.project_id, job.edge.id, job.node.id,
                                             failed_update(job.node.type, error.message));
    if (!recorded) core.diagnose(kept.edge_id, error.code, error.message);
  } catch (...) {
    // Nothing more can be done for this generation in this run; it stays for the next opening.
    core.diagnose(kept.edge_id, codes::kLocalError);
  }
}

void run_observer_step(const std::shared_ptr<DesktopCore>& core, GenerationJob job) {
  if (const ObserverStepHook& hook = core->observer_step_hook()) hook(job.edge.id);
  ObserverJobKind kind = std::move(job.kind);
  std::visit(
      [&](auto&& step) {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, job_kind::Submit>) {
          submit_pending_generation(*core, std::move(job), step.first_attempt);
        } else if constexpr (std::is_same_v<Step, job_kind::Update>) {
          apply_generation_update(*core, std::move(job), std::move(step));
        } else if constexpr (std::is_same_v<Step, job_kind::Discard>) {
          job.kind = step;
          discard(*core, std::move(job));
        } else if constexpr (std::is_same_v<Step, job_kind::Accepted>) {
          job.kind = step;
          accepted(*core, std::move(job));
        } else {
          job.kind = step;
          poll(*core, std::move(job));
        }
      },
      kind);
}

}  // namespace

void process_observer_job(const std::shared_ptr<DesktopCore>& core, GenerationJob job) {
  std::optional<KeptGeneration> kept;
  try {
    kept = keep_generation(job);
  } catch (...) {
    // Without the copy the step still runs; an exception then leaves the row for the next opening.
  }
  const std::string edge_id = job.edge.id;
  std::string what;
  try {
    run_observer_step(core, std::move(job));
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (kept) {
    recover_stopped_job(*core, std::move(*kept), what);
  } else {
    core->diagnose(edge_id, codes::kLocalError);
  }
}

}  // namespace brim
