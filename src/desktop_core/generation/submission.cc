#include "desktop_core/generation/submission.h"

#include <fmt/format.h>

#include <cerrno>
#include <unordered_map>

#include "common/utf8.h"
#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/delivery/delivery.h"
#include "desktop_core/generation/generation_codes.h"
#include "desktop_core/generation/lifecycle.h"
#include "desktop_core/generation/owner.h"
#include "desktop_core/generation/video_values.h"
#include "desktop_core/graph/core.h"
#include "storage/assets.h"
#include "storage/db/lineage_read.h"

namespace brim {
namespace {

static_assert(kMaxSubmissionFileBytes == kMaxLocalInputBytes,
              "an attempt sends the input files the start accepted");

// A stored request that can never be sent: the diagnostic line, and the generation ends
// "failed" with the reason, so that it leaves the generations in flight.
void record_unsendable(DesktopCore& core, GenerationJob job, const CoreError& error) {
  core.diagnose(job.edge.id, error.code);
  job.inputs.reset();
  job.attempts = 0;
  GenerationUpdate update = failed_update(job.node.type, error.message);
  apply_generation_update(core, std::move(job), std::move(update));
}

// A failure after the service produced its result: never submitted again, the generation ends
// "failed" with the error.
void record_result_lost(DesktopCore& core, GenerationJob job, const CoreError& error) {
  job.inputs.reset();
  job.attempts = 0;
  GenerationUpdate update = failed_update(job.node.type, "local delivery failed: " + error.message);
  apply_generation_update(core, std::move(job), std::move(update));
}

// The service's answer refused the request for good: a 4xx other than 401 (a rejected credential,
// the guard's), 408 and 429 (passing).
bool is_definitive_refusal(const CoreError& error) {
  const long status = error.http_status;
  return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

// An answer below 400 that came whole and is not JSON. The service keeps its answer for the key,
// so asking again brings the same bytes; only something on the way could have spoilt them once.
bool is_unreadable_whole_answer(const CoreError& error) {
  return error.code == codes::kApiUnavailable && error.http_status > 0 && error.http_status < 400;
}

// Ends the generation "failed" with the error's message: nothing is sent again.
void record_attempt_failed(DesktopCore& core, GenerationJob job, const CoreError& error) {
  job.inputs.reset();
  job.attempts = 0;
  GenerationUpdate update = failed_update(job.node.type, error.message);
  apply_generation_update(core, std::move(job), std::move(update));
}

// The submission failure rule. A fresh request refused is discarded (the diagnostic line says
// why); on a later attempt the service may already have made the result or charged for it, so
// a refusal (a 409 "idempotency_key_reused" for an input changed since the first attempt
// included) ends the generation "failed" with the service's message. So does an input file that
// can no longer be read (gone, no longer a regular file, grown past the limit; the attempt sent
// nothing), and a whole answer that is not JSON when it is not the first one. Other failures of a
// later attempt are tried again every minute.
void submission_failed(DesktopCore& core, GenerationJob job, bool first_attempt,
                       const CoreError& error) {
  if (!first_attempt && is_unreadable_whole_answer(error)) {
    record_attempt_failed(core, std::move(job), error);
    return;
  }
  if (is_retryable_error_code(error.code)) {
    job.kind = job_kind::Submit{false};
    retry_observer_job(core, std::move(job), error, RetryDelay::kBackoff);
    return;
  }
  if (first_attempt) {
    const std::string edge_id = job.edge.id;
    core.diagnose(edge_id, error.code, error.message);
    job.kind = job_kind::Discard{};
    job.attempts = 0;
    if (auto queued = enqueue_observer_job(core, std::move(job)); !queued) {
      core.diagnose(edge_id, queued.error().code);
    }
    return;
  }
  if (is_definitive_refusal(error) || error.code == codes::kAssetMissing) {
    record_attempt_failed(core, std::move(job), error);
    return;
  }
  job.kind = job_kind::Submit{false};
  retry_observer_job(core, std::move(job), error, RetryDelay::kFixed);
}

// Writes the attempt mark, guarded by the stored intent. The error's flag says the intent
// changed (the job must not go on).
struct MarkError {
  CoreError error;
  bool intent_changed = false;
};

std::expected<void, MarkError> mark_attempt(GenerationJob& job, const nlohmann::json& new_params) {
  if (!job.edge.idempotency_key) {
    return std::unexpected(
        MarkError{recovery_failed_error("submission intent omitted idempotency key")});
  }
  if (!job.edge.owner_account_id) {
    return std::unexpected(
        MarkError{recovery_failed_error("submission intent omitted owner account")});
  }
  auto new_text = JsonText::from_value(new_params);
  if (!new_text) return std::unexpected(MarkError{as_local_error(new_text.error())});
  auto guard = lock_job_write_gate(job.db);
  if (!guard) return std::unexpected(MarkError{std::move(guard).error()});
  auto marked = mark_submission_attempt(job.db, job.edge.id, *job.edge.idempotency_key,
                                        *job.edge.owner_account_id, job.edge.params, *new_text);
  guard->release();
  if (!marked) {
    const bool changed = marked.error().kind == GenerationWriteFailure::kIntentChanged;
    return std::unexpected(MarkError{as_local_error(std::move(marked).error().message), changed});
  }
  job.edge.params = std::move(*new_text);
  return {};
}

// A resolver failure that may not happen again: the system short of memory or descriptors for a
// moment, or an interrupted call; or the missing assets folder not creatable on a disk that is
// full or read-only for now (only making the folder can fail so).
bool is_passing_resolver_failure(int os_error) {
  switch (os_error) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EINTR:
    case EAGAIN:
    case ENOSPC:
    case EDQUOT:
    case EROFS:
      return true;
    default:
      return false;
  }
}

bool already_attempted(const nlohmann::json& params) {
  const nlohmann::json::json_pointer pointer("/submission/attempted");
  return params.is_object() && params.contains(pointer) && params.at(pointer).is_boolean() &&
         params.at(pointer).get<bool>();
}

void submit_image(DesktopCore& core, GenerationJob job, bool first_attempt,
                  const nlohmann::json& values, const std::string& key) {
  if (!job.edge.model) {
    record_unsendable(core, std::move(job),
                      recovery_failed_error("image generation omitted model"));
    return;
  }
  const std::vector<LocalInputFile> none;
  const std::vector<LocalInputFile>& inputs = job.inputs ? *job.inputs : none;
  auto answer =
      submit_image_generation_stream(core, *job.credential, *job.edge.model, values, inputs, key);
  if (!answer) {
    submission_failed(core, std::move(job), first_attempt, answer.error());
    return;
  }
  // The answer (up to the base64 of the largest result) goes through a file, never whole into
  // memory.
  Result<std::string> path;
  long status = 0;
  bool came_whole = false;  // read to an end the answer marked itself
  {
    platform::HttpStream stream = std::move(*answer);
    status = stream.status();
    const bool end_marked = answer_end_is_marked(status, stream.headers(), stream.framed());
    path = deliver_image_answer(
        job.db.project_dir(), job.node.id,
        [&stream, &came_whole, end_marked](std::span<char> out) {
          MsgResult<std::size_t> n = stream.read(out);
          if (n && *n == 0) came_whole = end_marked;
          return n;
        },
        kMaxImageAnswerBytes, kMaxDeliveryBytes, flush_failure_to_diagnostics(core, job.edge.id));
  }
  if (!path) {
    if (path.error().code == codes::kApiUnavailable) {
      // The answer broke off or was not JSON: asked for again with the same key, the service
      // answers with the image it made. Read whole, it was not JSON: the service would send the
      // same again.
      CoreError error = std::move(path).error();
      if (came_whole) error.http_status = status;
      submission_failed(core, std::move(job), first_attempt, error);
      return;
    }
    // The service has made the image: from here on nothing sends the request again.
    record_result_lost(core, std::move(job), path.error());
    return;
  }
  job.inputs.reset();
  job.attempts = 0;
  GenerationUpdate update;
  update.title = "image";
  update.task_status = "succeeded";
  update.file_path = std::move(*path);
  apply_generation_update(core, std::move(job), std::move(update));
}

void submit_video(DesktopCore& core, GenerationJob job, bool first_attempt,
                  const std::string& key) {
  auto body = build_video_request_values(job.edge);
  if (!body) {
    record_unsendable(core, std::move(job), body.error());
    return;
  }
  const std::vector<LocalInputFile> none;
  const std::vector<LocalInputFile>& inputs = job.inputs ? *job.inputs : none;
  auto answer = submit_video_generation(core, *job.credential, *body, inputs, key);
  Result<std::string> task_ref =
      answer ? read_video_task_ref(*answer) : Result<std::string>(std::unexpect, answer.error());
  if (!task_ref) {
    submission_failed(core, std::move(job), first_attempt, task_ref.error());
    return;
  }
  const std::string edge_id = job.edge.id;
  job.edge.task_ref = std::move(*task_ref);
  job.inputs.reset();
  job.kind = job_kind::Accepted{};
  job.attempts = 0;
  if (auto queued = enqueue_observer_job(core, std::move(job)); !queued) {
    core.diagnose(edge_id, queued.error().code);
  }
}

}  // namespace

Result<nlohmann::json> read_generation_values(const nlohmann::json& params) {
  if (params.is_object()) {
    if (auto it = params.find("values"); it != params.end() && it->is_object()) return *it;
  }
  return std::unexpected(recovery_failed_error("generation values are invalid"));
}

Result<nlohmann::json> mark_params_attempted(const nlohmann::json& params) {
  if (!params.is_object())
    return std::unexpected(recovery_failed_error("generation params are invalid"));
  nlohmann::json marked = params;
  nlohmann::json& submission = marked["submission"];
  if (submission.is_null()) submission = nlohmann::json::object();
  if (!submission.is_object()) {
    return std::unexpected(recovery_failed_error("generation submission metadata is invalid"));
  }
  submission["attempted"] = true;
  return marked;
}

Result<std::string> read_video_task_ref(const nlohmann::json& response) {
  if (response.is_object()) {
    if (auto it = response.find("id");
        it != response.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(core_error(codes::kSubmissionAmbiguous, "video response omitted id"));
}

Result<std::vector<LocalInputFile>> restore_local_inputs(GenerationJob& job) {
  auto graph = load_graph(job.db);
  if (!graph) return std::unexpected(as_local_error(std::move(graph).error()));
  std::unordered_map<std::string_view, const AssetNode*> nodes;
  for (const AssetNode& node : graph->nodes) nodes.emplace(node.id, &node);

  std::vector<LocalInputFile> files;
  const nlohmann::json params = job.edge.params.value();
  const nlohmann::json* inputs = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("inputs"); it != params.end() && it->is_array()) inputs = &*it;
  }
  if (!inputs) return files;
  auto text_of = [](const nlohmann::json& input, const char* key) -> std::optional<std::string> {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find(key);
    if (it == input.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  for (const nlohmann::json& input : *inputs) {
    const std::optional<std::string> node_id = text_of(input, "nodeId");
    if (!node_id) return std::unexpected(recovery_failed_error("persisted input omitted nodeId"));
    const std::optional<std::string> role = text_of(input, "role");
    if (!role) return std::unexpected(recovery_failed_error("persisted input omitted role"));
    auto found = nodes.find(*node_id);
    if (found == nodes.end()) {
      return std::unexpected(
          recovery_failed_error("persisted input node does not exist: " + *node_id));
    }
    const AssetNode& node = *found->second;
    if (node.type == "text") continue;
    if (!node.file_path) {
      return std::unexpected(recovery_failed_error("node " + *node_id + " has no local asset"));
    }
    auto resolved = resolve_project_asset_detailed(job.db.project_dir(), *node.file_path);
    if (!resolved) {
      AssetPathError& failure = resolved.error();
      if (is_passing_resolver_failure(failure.os_error)) {
        return std::unexpected(as_local_error(std::move(failure.message)));
      }
      // A link out of the project or a loop, in the file's path or as the assets folder: no
      // later attempt gets past it, so the generation must not wait for it.
      return std::unexpected(recovery_failed_error(
          fmt::format("node {} asset cannot be used: {}", *node_id, failure.message)));
    }
    if (!*resolved)
      return std::unexpected(recovery_failed_error("node " + *node_id + " asset is missing"));
    const std::filesystem::path& path = **resolved;
    ASSIGN_OR_RETURN(std::string mime, local_media_mime(path, node.type));
    std::string file_name = path.filename().string();
    if (!is_valid_utf8(file_name)) file_name = "asset.bin";
    files.push_back(LocalInputFile{*role, path, std::move(file_name), std::move(mime)});
  }
  return files;
}

void submit_pending_generation(DesktopCore& core, GenerationJob job, bool first_attempt) {
  job.kind = job_kind::Submit{first_attempt};
  if (auto owner = check_generation_owner(core, job); !owner) {
    const CoreError& error = owner.error();
    if (error.code == codes::kRecoveryDeferred || error.code == codes::kAccountMismatch) {
      core.diagnose(job.edge.id, error.code);
      return;
    }
    retry_observer_job(core, std::move(job), error, RetryDelay::kBackoff);
    return;
  }
  if (!job.inputs) {
    auto restored = restore_local_inputs(job);
    if (!restored) {
      // The store, or the resolver short of something, may fail for a while; every other failure
      // says the stored request names an input that is gone or cannot be sent, which no later
      // attempt mends.
      if (restored.error().code == codes::kLocalError) {
        retry_observer_job(core, std::move(job), restored.error(), RetryDelay::kBackoff);
      } else {
        record_attempt_failed(core, std::move(job), restored.error());
      }
      return;
    }
    job.inputs = std::move(*restored);
  }
  const nlohmann::json params = job.edge.params.value();
  auto values = read_generation_values(params);
  if (!values) {
    record_unsendable(core, std::move(job), values.error());
    return;
  }
  if (!already_attempted(params)) {
    auto marked_params = mark_params_attempted(params);
    if (!marked_params) {
      record_unsendable(core, std::move(job), marked_params.error());
      return;
    }
    if (auto marked = mark_attempt(job, *marked_params); !marked) {
      if (marked.error().intent_changed) {
        // Someone else changed or settled this generation: it is not ours to send any more.
        core.diagnose(job.edge.id, codes::kLocalError);
        return;
      }
      retry_observer_job(core, std::move(job), marked.error().error, RetryDelay::kBackoff);
      return;
    }
  }
  const std::string key = job.edge.idempotency_key.value_or(job.edge.id);
  if (job.edge.capability == "image.generate") {
    submit_image(core, std::move(job), first_attempt, *values, key);
  } else {
    submit_video(core, std::move(job), first_attempt, key);
  }
}

}  // namespace brim
