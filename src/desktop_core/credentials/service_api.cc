/*
 * Builds, sends and interprets the service's account, image and video requests. Submissions are
 * made by submission_request, which adds the idempotency key, and then carry either compact JSON
 * or a MultipartBody whose files stream from disk. send_submission turns a failure to read that
 * body into kAssetMissing and leaves every other outcome to map_api_response. The image and video
 * downloads instead open an HttpStream, check its status and hand it to the caller unread, so
 * large answers are never held whole. Timeouts come from the service_client helpers, and the
 * upload floor is added only when files are sent.
 */
#include "desktop_core/credentials/service_api.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/base64.h"
#include "common/json_writer.h"
#include "desktop_core/credentials/multipart.h"

namespace brim {
namespace {

constexpr std::string_view kMissingB64Message = "image response omitted data[0].b64_json";
constexpr std::string_view kInvalidB64Message = "image response contains invalid base64";
constexpr std::string_view kRedirectMessage = "video content endpoint returned a redirect";
constexpr std::string_view kJsonInsteadOfMediaMessage =
    "video content endpoint returned JSON instead of media";

// Sends a submission; a file input that fails is the caller's input failure, named by `label`.
Result<nlohmann::json> send_submission(platform::HttpRequest request,
                                       const platform::HttpOptions& options,
                                       std::string_view label) {
  platform::HttpResult<platform::HttpResponse> outcome =
      platform::http_fetch(std::move(request), options);
  // Only a request-body failure, meaning an input file, is reworded here; transport failures and
  // error statuses go through the shared mapping and keep its codes.
  if (!outcome && outcome.error().kind == platform::HttpFailure::Kind::kRequestBody) {
    return std::unexpected(core_error_formatted(
        codes::kAssetMissing,
        "could not read " + std::string(label) + " input: " + outcome.error().message));
  }
  return map_api_response(outcome);
}

// An image may take minutes to render: the answer has its own bound until its status and
// headers, and its body is then read as a download. A retry with the same key gets the answer the
// service kept. An edit's bound starts once its input files were sent.
platform::HttpOptions image_options(const ApiSettings& settings,
                                    std::span<const SubmissionInputFile> inputs) {
  // Download options drop the overall time limit and add a body rate floor, so headers_timeout
  // bounds only the wait for status and headers.
  platform::HttpOptions options = api_download_options(settings);
  options.headers_timeout = settings.image_answer_time_limit;
  // Without input files the body is small JSON and gets no upload floor.
  return inputs.empty() ? options : with_upload_floor(std::move(options), settings);
}

platform::HttpRequest submission_request(std::string_view base_url, std::string_view path,
                                         std::string_view access_token,
                                         std::string_view idempotency_key) {
  platform::HttpRequest request =
      api_request("POST", base_url, path, "application/json", access_token);
  request.headers.push_back({"Idempotency-Key", std::string(idempotency_key)});
  return request;
}

void attach_json(platform::HttpRequest& request, const nlohmann::json& value) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::make_shared<platform::BytesBody>(json::to_compact(value));
}

// The Content-Type must carry this body's own boundary, so it is read from the body before the
// pointer is moved into the request.
void attach_multipart(platform::HttpRequest& request, std::shared_ptr<MultipartBody> body) {
  request.headers.push_back({"Content-Type", body->content_type()});
  request.body = std::move(body);
}

// Returns a pointer into object, not a copy, and null when object is not an object, the key is
// absent or the value is not a string, so callers test presence and type in one step.
const nlohmann::json* string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

bool is_unreserved(char c) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values,
  // which the C library does not allow.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// Strips only spaces and tabs, the optional whitespace around a media type.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<AccountIdentity> fetch_account_identity(std::string_view base_url,
                                               std::string_view access_token,
                                               const ApiSettings& settings) {
  Result<nlohmann::json> answer = api_get_json(base_url, "/v1/me", access_token, settings);
  if (!answer) {
    CoreError error = std::move(answer).error();
    // Only the two outage codes are recast; an authentication rejection or any other API error
    // keeps its own code, and the message is unchanged.
    if (error.code == codes::kApiTransient || error.code == codes::kApiUnavailable) {
      error.code = codes::kAuthUnavailable;
    }
    return std::unexpected(std::move(error));
  }
  AccountIdentity identity;
  // Walks name and target pairs so both members pass the same check; the first failure ends the
  // lookup, so an answer with "id" but an empty "email" fails with "account response omitted
  // email".
  for (auto [key, field] : {std::pair{"id", &identity.id}, std::pair{"email", &identity.email}}) {
    const nlohmann::json* value = string_member(*answer, key);
    if (!value || value->get_ref<const std::string&>().empty()) {
      return std::unexpected(core_error_formatted(codes::kAuthUnavailable,
                                                  "account response omitted " + std::string(key)));
    }
    *field = value->get<std::string>();
  }
  return identity;
}

Result<void> check_image_request_sendable(const nlohmann::json& request_values) {
  if (!string_member(request_values, "prompt")) {
    return std::unexpected(core_error(codes::kInvalidRequest, "image prompt is required"));
  }
  return {};
}

namespace {

// The request of an image submission (see request_image_generation).
Result<platform::HttpRequest> image_generation_request(std::string_view base_url,
                                                       std::string_view access_token,
                                                       std::string_view model,
                                                       const nlohmann::json& request_values,
                                                       std::span<const SubmissionInputFile> inputs,
                                                       std::string_view idempotency_key) {
  // Runs before any request is built, so a missing prompt never reaches the network.
  RETURN_IF_ERROR(check_image_request_sendable(request_values));
  const nlohmann::json* prompt = string_member(request_values, "prompt");
  const nlohmann::json* size = string_member(request_values, "size");

  // The generations endpoint takes JSON with n as a number, while the multipart branch below sends
  // "1" as text, because every form part is a string.
  if (inputs.empty()) {
    platform::HttpRequest request =
        submission_request(base_url, "/v1/images/generations", access_token, idempotency_key);
    nlohmann::json body = {{"model", model}, {"n", 1}, {"prompt", *prompt}};
    // A size that is absent or not a string is left out rather than sent.
    if (size) body["size"] = *size;
    attach_json(request, body);
    return request;
  }

  platform::HttpRequest request =
      submission_request(base_url, "/v1/images/edits", access_token, idempotency_key);
  auto body = std::make_shared<MultipartBody>();
  body->add_part("model", "text/plain", model);
  body->add_part("prompt", "text/plain", prompt->get_ref<const std::string&>());
  body->add_part("n", "text/plain", "1");
  if (size) body->add_part("size", "text/plain", size->get_ref<const std::string&>());
  // Every file gets the part name "image[]", in input order; the file is only recorded here and is
  // opened when the body starts.
  for (const SubmissionInputFile& input : inputs) {
    body->add_file_part("image[]", input.file_name, input.mime_type, input.path,
                        kMaxSubmissionFileBytes);
  }
  attach_multipart(request, std::move(body));
  return request;
}

}  // namespace

Result<nlohmann::json> request_image_generation(
    std::string_view base_url, std::string_view access_token, std::string_view model,
    const nlohmann::json& request_values, std::span<const SubmissionInputFile> inputs,
    std::string_view idempotency_key, const ApiSettings& settings) {
  ASSIGN_OR_RETURN(platform::HttpRequest request,
                   image_generation_request(base_url, access_token, model, request_values, inputs,
                                            idempotency_key));
  // The label makes a body failure read "could not read image input: " followed by the file's
  // error.
  return send_submission(std::move(request), image_options(settings, inputs), "image");
}

Result<platform::HttpStream> open_image_generation(
    std::string_view base_url, std::string_view access_token, std::string_view model,
    const nlohmann::json& request_values, std::span<const SubmissionInputFile> inputs,
    std::string_view idempotency_key, const ApiSettings& settings) {
  ASSIGN_OR_RETURN(platform::HttpRequest request,
                   image_generation_request(base_url, access_token, model, request_values, inputs,
                                            idempotency_key));
  // The status and headers may take the image's whole making; the body then moves at the
  // download's pace.
  const platform::HttpOptions options = image_options(settings, inputs);
  platform::HttpResult<platform::HttpStream> stream =
      platform::HttpStream::open(std::move(request), options);
  if (!stream) {
    // HttpStream::open reports a bare HttpFailure, so the body case is reworded as in
    // send_submission and every other failure becomes kApiUnavailable.
    if (stream.error().kind == platform::HttpFailure::Kind::kRequestBody) {
      return std::unexpected(core_error_formatted(
          codes::kAssetMissing, "could not read image input: " + stream.error().message));
    }
    return std::unexpected(core_error(codes::kApiUnavailable, stream.error().message));
  }
  // Any status below 400 hands the stream over with its body unread.
  if (stream->status() < 400) return std::move(*stream);
  // An error answer is small: read under the usual cap and mapped as every other.
  return std::unexpected(map_api_error(stream->status(), stream->read_rest(options.body_cap)));
}

Result<std::string> decode_image_response(const nlohmann::json& answer) {
  const nlohmann::json* encoded = nullptr;
  if (answer.is_object()) {
    auto data = answer.find("data");
    // Only the first element of a non-empty "data" array is looked at; any later elements are
    // ignored.
    if (data != answer.end() && data->is_array() && !data->empty()) {
      encoded = string_member(data->front(), "b64_json");
    }
  }
  // A non-object answer, a missing or empty array and a missing or non-string member all end in
  // this one message.
  if (!encoded) return std::unexpected(core_error(codes::kDeliveryFailed, kMissingB64Message));
  MsgResult<std::string> bytes = base64_decode(encoded->get_ref<const std::string&>());
  // The decoder's own message is replaced by a fixed one.
  if (!bytes) return std::unexpected(core_error(codes::kDeliveryFailed, kInvalidB64Message));
  return std::move(*bytes);
}

nlohmann::json video_reference_fields(std::span<const SubmissionInputFile> inputs) {
  nlohmann::json fields = nlohmann::json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The field names match the part names that request_video_generation gives the files, so
    // "reference_0" pairs the first input's role with the first file.
    fields.push_back({{"field", "reference_" + std::to_string(i)}, {"role", inputs[i].role}});
  }
  return fields;
}

Result<nlohmann::json> request_video_generation(std::string_view base_url,
                                                std::string_view access_token,
                                                const nlohmann::json& video_body,
                                                std::span<const SubmissionInputFile> inputs,
                                                std::string_view idempotency_key,
                                                const ApiSettings& settings) {
  platform::HttpRequest request =
      submission_request(base_url, "/v1/videos", access_token, idempotency_key);
  // Without files, video_body is sent exactly as given; the multipart branch copies only the four
  // string members listed below.
  if (inputs.empty()) {
    attach_json(request, video_body);
    return send_submission(std::move(request), api_http_options(settings, true), "media");
  }
  auto body = std::make_shared<MultipartBody>();
  // Members that are absent or not strings are skipped, so the order stays model, prompt, size,
  // seconds with the missing ones dropped.
  for (std::string_view key : {"model", "prompt", "size", "seconds"}) {
    if (const nlohmann::json* value = string_member(video_body, key)) {
      body->add_part(key, "text/plain", value->get_ref<const std::string&>());
    }
  }
  body->add_part("references", "application/json",
                 json::to_compact(video_reference_fields(inputs)));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    body->add_file_part("reference_" + std::to_string(i), inputs[i].file_name, inputs[i].mime_type,
                        inputs[i].path, kMaxSubmissionFileBytes);
  }
  attach_multipart(request, std::move(body));
  // The time limit starts once the inputs were sent.
  return send_submission(std::move(request),
                         with_upload_floor(api_http_options(settings, true), settings), "media");
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Dots are encoded only when the whole segment is "." or "..": ".." becomes "%2E%2E", while
  // "a..b" is kept as it is.
  const bool only_dots = text == "." || text == "..";
  for (char c : text) {
    if (is_unreserved(c) && !(only_dots && c == '.')) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      // The high nibble comes first, in upper-case hex, so a space (0x20) becomes "%20" and a
      // slash becomes "%2F".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

bool is_json_content_type(std::string_view content_type) {
  // The media type is whatever precedes the first ';', trimmed and lowered, so "Application/JSON;
  // charset=utf-8" becomes "application/json".
  const std::string media_type =
      ascii_lowered(trim_ows(content_type.substr(0, content_type.find(';'))));
  if (media_type == "application/json") return true;
  const std::size_t slash = media_type.find('/');
  // A suffix type needs something before the slash and at least one character between the slash
  // and "+json": "a/b+json" passes, but "/x+json" and "application/+json" do not.
  return slash != std::string::npos && slash > 0 && media_type.size() > slash + 1 + 5 &&
         media_type.ends_with("+json");
}

Result<platform::HttpStream> open_video_content(std::string_view base_url,
                                                std::string_view access_token,
                                                std::string_view task_id,
                                                const ApiSettings& settings) {
  // An empty id would make the path "/v1/videos//content", so it is refused before any request is
  // sent.
  if (task_id.empty())
    return std::unexpected(core_error(codes::kDeliveryFailed, "video task id is empty"));
  platform::HttpRequest request =
      api_request("GET", base_url, "/v1/videos/" + encode_path_segment(task_id) + "/content",
                  "video/*,application/octet-stream", access_token);
  platform::HttpOptions options = api_download_options(settings);
  // With no redirects allowed, a 3xx answer is refused below instead of being followed.
  options.max_redirects = 0;

  platform::HttpResult<platform::HttpStream> stream =
      platform::HttpStream::open(std::move(request), options);
  if (!stream) return std::unexpected(core_error(codes::kApiUnavailable, stream.error().message));
  const long status = stream->status();
  if (status == 200) {
    std::optional<std::string_view> type = platform::find_header(stream->headers(), "Content-Type");
    // A 200 with no Content-Type is accepted as media; only a type that names JSON is refused.
    if (type && is_json_content_type(*type)) {
      return std::unexpected(core_error(codes::kDeliveryFailed, kJsonInsteadOfMediaMessage));
    }
    return std::move(*stream);
  }
  if (status >= 300 && status < 400) {
    return std::unexpected(core_error(codes::kDeliveryFailed, kRedirectMessage));
  }
  // Any other status is drained into an HttpResponse so the shared mapping applies: a status of
  // 400 or more yields the API error.
  platform::HttpResponse response;
  response.status = status;
  response.headers = stream->headers();
  response.url = stream->url();
  response.body = stream->read_rest(options.body_cap);
  Result<nlohmann::json> mapped = map_api_response(response);
  if (!mapped) return std::unexpected(std::move(mapped).error());
  // Reached when the mapping succeeded, as for a 202 with a JSON body; that is still not media, so
  // it fails with the JSON message.
  return std::unexpected(core_error(codes::kDeliveryFailed, kJsonInsteadOfMediaMessage));
}

}  // namespace brim
