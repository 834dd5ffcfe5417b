// The routines that every request to the maker's service goes through: the request is built from
// the service base URL and an API path, sent with the HTTP client, and its outcome becomes a JSON
// value or one CoreError by one mapping, so that a caller can tell by the code alone a rejected
// credential (kNotAuthenticated), a passing outage (kApiTransient, kApiUnavailable) and a final
// refusal (the service's own code, else kApiError).
//
// Stateless: every call builds its own request and HTTP handle; any thread may call. Nothing is
// retried here.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/http.h"

namespace brim {

// An image answer may take minutes to render, so the service gets a long stall window.
inline constexpr std::chrono::seconds kDefaultStallWindow{300};

inline constexpr std::string_view kDefaultApiErrorMessage = "Brimvellion API request failed";

// A service that keeps answering "102 Processing", or drips its answer, is caught by these.
inline constexpr std::chrono::seconds kDefaultRequestTimeLimit{60};
inline constexpr std::chrono::seconds kDefaultImageAnswerTimeLimit{300};
inline constexpr std::uint64_t kDefaultDownloadFloorRate = 16 * 1024;
inline constexpr std::chrono::seconds kDefaultDownloadFloorWindow{60};

// Settings of the exchanges with the service.
struct ApiSettings {
  // The exchange fails when less than one byte per second moved over the last window of this
  // length while the request was sent or the answer awaited or read.
  std::chrono::milliseconds stall_window = kDefaultStallWindow;
  // The bound on a whole exchange answered by JSON (the catalog's included), redirects included;
  // for a video submission with input files, from when they were sent.
  std::chrono::milliseconds request_time_limit = kDefaultRequestTimeLimit;
  // An image submission: the bound until its answer's status and headers (for an edit, from when
  // its input files were sent); its body then keeps to the download floor.
  std::chrono::milliseconds image_answer_time_limit = kDefaultImageAnswerTimeLimit;
  // A download (and an image answer's body, and the input files of a submission as they are
  // sent) fails when less than this many bytes a second moved on average over the last
  // `download_floor_window`, besides the stall window.
  std::uint64_t download_floor_rate = kDefaultDownloadFloorRate;
  std::chrono::milliseconds download_floor_window = kDefaultDownloadFloorWindow;
};

// The HTTP options of a request to the service answered by JSON: a 30 s connect time-out, up to
// 5 redirects (kept to the service's origin when the request carries a credential), gzip
// offered, the 10 MiB cap, the stall window and `request_time_limit` over the whole exchange.
platform::HttpOptions api_http_options(const ApiSettings& settings, bool carries_credential);

// The options of a download: those above without the overall bound, with the download floor.
platform::HttpOptions api_download_options(const ApiSettings& settings);

// `options` for a request that sends files, whose upload may take longer than any time limit on
// a slow uplink: its time limit then starts once the body was sent, and the body meanwhile keeps
// to the download floor (and the stall window).
platform::HttpOptions with_upload_floor(platform::HttpOptions options, const ApiSettings& settings);

// A request to base URL + path (the base URL never ends in "/", the path begins with one) with
// `Accept` and, when a token is given, `Authorization: Bearer {token}`.
platform::HttpRequest api_request(std::string_view method, std::string_view base_url,
                                  std::string_view path, std::string_view accept,
                                  std::optional<std::string_view> access_token);

// The outcome of one exchange as a JSON value or a CoreError:
// - no answer: kApiUnavailable with the client's description;
// - a status below 400 (a 3xx that was not followed included): the body, read with its bytes that
//   are not UTF-8 replaced by U+FFFD, parsed as one JSON value; a body that cannot be read (the
//   cap, a broken connection, a stall) is kApiUnavailable "could not read API response: …", one
//   that does not parse (an empty one included) kApiUnavailable "invalid API response: …", with
//   `http_status` set to the status when the answer came whole (answer_end_is_marked): the
//   service would send the same again;
// - a status of 400 or more: map_api_error.
Result<nlohmann::json> map_api_response(
    const platform::HttpResult<platform::HttpResponse>& outcome);

// Whether an answer marks the end of its body itself, so that a body read to its end without a
// failure is all of it: it came over a protocol that frames every body (`framed`: HTTP/2 and
// later), its length was declared (the client fails a body that ends short of its
// Content-Length), it came in chunks (the client fails one without its last chunk), or its status
// has no body (204, 304). An HTTP/1 body that only the connection's close ends may have been cut
// short on the way.
bool answer_end_is_marked(long status, const platform::HttpHeaders& headers, bool framed);

// An error answer: code and message from the body's "error" object (or the body itself when it
// has no "error" member), a code that is not a string giving kApiError and a message that is not
// one kDefaultApiErrorMessage; then 401 makes kNotAuthenticated, and 408, 429 and 500 or more
// kApiTransient. The message ends in " (HTTP {status})"; `http_status` holds the status.
CoreError map_api_error(long status, const MsgResult<std::string>& body);

// GET base URL + path with `Accept: application/json` and the token.
Result<nlohmann::json> api_get_json(std::string_view base_url, std::string_view path,
                                    std::optional<std::string_view> access_token,
                                    const ApiSettings& settings = {});

// POST of `value`, written compactly with its members in ascending key order.
Result<nlohmann::json> api_post_json(std::string_view base_url, std::string_view path,
                                     std::string_view access_token, const nlohmann::json& value,
                                     const ApiSettings& settings = {});

}  // namespace brim
