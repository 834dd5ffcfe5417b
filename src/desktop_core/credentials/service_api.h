// The operations of the maker's service: the account lookup, the image and video submissions,
// the reading of an image answer and the download of a finished video.
//
// Each takes the service base URL and the access token as plain arguments and makes exactly one
// exchange (obtaining, checking and refreshing the token, and the one retry after a rejected
// one, are the credential guard's). Blocking, stateless, callable from any thread at once.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop_core/credentials/service_client.h"
#include "platform/http.h"

namespace brim {

// The largest input file a submission sends: 512 MiB, inclusive. Checked again by every attempt
// as the file is opened, since the file may have grown since the request was started.
inline constexpr std::uint64_t kMaxSubmissionFileBytes = 536'870'912;

// One input file of a submission; the list's order is the order of the parts.
struct SubmissionInputFile {
  std::string role;  // the input role declared by the catalog
  std::filesystem::path path;
  std::string file_name;  // sent as the part's file name (cleaned of quotes and line breaks)
  std::string mime_type;  // sent as the part's content type
};

struct AccountIdentity {
  std::string id;
  std::string email;

  friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

// GET "/v1/me". A passing outage (kApiTransient, kApiUnavailable) becomes kAuthUnavailable with
// the same message; an answer without a non-empty string "id" or "email" is kAuthUnavailable
// "account response omitted id" (or "email").
Result<AccountIdentity> fetch_account_identity(std::string_view base_url,
                                               std::string_view access_token,
                                               const ApiSettings& settings = {});

// Whether an image submission could send `request_values`: it needs a string "prompt", else
// kInvalidRequest "image prompt is required".
Result<void> check_image_request_sendable(const nlohmann::json& request_values);

// POST "/v1/images/generations" (JSON: model, n = 1, prompt, and size when it is a string) or,
// with input files, "/v1/images/edits" (multipart: model, prompt, n = "1", size, then one
// "image[]" part per file, streamed from disk). `request_values` gives "prompt" (a string, else
// kInvalidRequest "image prompt is required" before anything is sent) and "size".
// A file that cannot be read, is larger than kMaxSubmissionFileBytes or changes while it is sent
// is kAssetMissing "could not read image input: " and the file's error ("file is too large");
// the upload is then broken off (a file too large fails before anything is sent).
Result<nlohmann::json> request_image_generation(
    std::string_view base_url, std::string_view access_token, std::string_view model,
    const nlohmann::json& request_values, std::span<const SubmissionInputFile> inputs,
    std::string_view idempotency_key, const ApiSettings& settings = {});

// The same request with its answer left open, for an image answer too large to hold: the stream
// of a status below 400, whose body (up to kMaxImageAnswerBytes) the caller reads; a status of
// 400 or more is read under the usual cap and mapped. Failures as request_image_generation's.
Result<platform::HttpStream> open_image_generation(
    std::string_view base_url, std::string_view access_token, std::string_view model,
    const nlohmann::json& request_values, std::span<const SubmissionInputFile> inputs,
    std::string_view idempotency_key, const ApiSettings& settings = {});

// The largest image answer read: the base64 of 512 MiB and 1 MiB for the rest of its JSON.
inline constexpr std::uint64_t kMaxImageAnswerBytes = 716'876'460;

// The image bytes of an image answer: "/data/0/b64_json" decoded as strict base64 (standard
// alphabet, padding required, no blanks, unused bits zero). kDeliveryFailed
// "image response omitted data[0].b64_json" or "image response contains invalid base64".
Result<std::string> decode_image_response(const nlohmann::json& answer);

// POST "/v1/videos": without input files `video_body` as JSON; with them multipart (the string
// members "model", "prompt", "size", "seconds" in that order, "references" with
// video_reference_fields, then "reference_0", "reference_1", … streamed from disk). A file
// failure (one larger than kMaxSubmissionFileBytes included) is kAssetMissing
// "could not read media input: " and the file's error.
Result<nlohmann::json> request_video_generation(std::string_view base_url,
                                                std::string_view access_token,
                                                const nlohmann::json& video_body,
                                                std::span<const SubmissionInputFile> inputs,
                                                std::string_view idempotency_key,
                                                const ApiSettings& settings = {});

// [{"field": "reference_0", "role": …}, …] in the order of the input files.
nlohmann::json video_reference_fields(std::span<const SubmissionInputFile> inputs);

// The id as one path segment: RFC 3986's unreserved characters kept, every other byte
// percent-encoded, and "." and ".." encoded whole so that they cannot climb the path.
std::string encode_path_segment(std::string_view text);

// GET "/v1/videos/{task id}/content", redirects not followed. Answers the open stream of a 200
// whose body is media, to be read by the caller. Failures: kDeliveryFailed for an empty task id
// ("video task id is empty"), for a redirect ("video content endpoint returned a redirect") and
// for a JSON answer of status 200 (by its content type) or of another status below 400
// ("video content endpoint returned JSON instead of media"); otherwise the mapped error.
Result<platform::HttpStream> open_video_content(std::string_view base_url,
                                                std::string_view access_token,
                                                std::string_view task_id,
                                                const ApiSettings& settings = {});

// Whether a Content-Type names JSON: "application/json" or any "…/…+json", parameters ignored.
bool is_json_content_type(std::string_view content_type);

}  // namespace brim
