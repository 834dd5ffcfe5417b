// What an observer worker does with one generation job: the step its kind names.
#include <string>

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

DownloadOutcome download_result(DesktopCore& core, GenerationJob& job) {
  auto stream = download_video_content(core, *job.credential, *job.edge.task_ref);
  if (!stream) {
    const bool retry = is_retryable_error_code(stream.error().code);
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
  auto path = deliver_asset_download(job.db.project_dir(), std::move(download), job.node.id);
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
  const std::string billing_status = billing->get<std::string>();
  if (billing_status != (completed ? "settled" : "refunded")) {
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

}  // namespace

void process_observer_job(const std::shared_ptr<DesktopCore>& core, GenerationJob job) {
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

}  // namespace brim
