/*
 * Shared plumbing for the service's requests: it builds requests with Accept and bearer headers,
 * chooses timeouts, redirect scope and rate floors, and turns fetch outcomes into JSON or a
 * CoreError. map_api_response is the common mapping. A transport failure becomes kApiUnavailable,
 * a status of 400 or more goes through map_api_error, and any other body must be readable and
 * parse as JSON. api_get_json and api_post_json are one fetch followed by that mapping. The
 * download options drop the overall limit so that long bodies are bounded by a rate floor instead.
 */
#include "desktop_core/credentials/service_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace brim {
namespace {

MsgResult<nlohmann::json> parse_json_text(std::string_view bytes) {
  // The bytes pass through utf8_lossy before the reader sees them, and a parse error comes back as
  // its text.
  const std::string text = utf8_lossy(bytes);
  auto value = json::read_document<nlohmann::json>(
      text, [](json::Reader& reader) { return reader.read_value(); });
  if (!value) return std::unexpected(value.error().to_string());
  return std::move(*value);
}

std::string_view trim_list_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Whether the answer's length was delimited, rather than left to the connection's close: a framed
// response, a 204 or 304, a final "chunked" coding, or a parseable Content-Length when no
// Transfer-Encoding is present.
bool answer_end_is_marked(long status, const platform::HttpHeaders& headers, bool framed) {
  if (framed || status == 204 || status == 304) return true;
  if (std::optional<std::string_view> codings =
          platform::find_header(headers, "Transfer-Encoding")) {
    // Chunked is the last coding when it is there at all; any other last coding leaves the end
    // to the connection's close, whatever Content-Length says.
    std::string_view last = *codings;
    // Only the last list item counts: "gzip, chunked" gives "chunked" and is true, while "chunked,
    // gzip" gives "gzip" and is false.
    if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) {
      last.remove_prefix(comma + 1);
    }
    return iequals_ascii(trim_list_blanks(last), "chunked");
  }
  std::optional<std::string_view> length = platform::find_header(headers, "Content-Length");
  // Content-Length counts only when Transfer-Encoding is absent, and only if its trimmed value
  // parses.
  return length && platform::parse_content_length(trim_list_blanks(*length)).has_value();
}

platform::HttpOptions api_http_options(const ApiSettings& settings, bool carries_credential) {
  platform::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.max_redirects = 5;
  // Requests that carry the token follow redirects only within the same origin; only requests
  // without a credential may follow any origin.
  options.redirect_scope = carries_credential ? platform::RedirectScope::kSameOrigin
                                              : platform::RedirectScope::kAnyOrigin;
  options.accept_encoding = "gzip";
  options.stall_window = settings.stall_window;
  options.overall_timeout = settings.request_time_limit;
  options.body_cap = platform::kDefaultBodyCap;
  return options;
}

platform::HttpOptions api_download_options(const ApiSettings& settings) {
  platform::HttpOptions options = api_http_options(settings, true);
  // Downloads have no overall limit; the body rate floor bounds them by progress instead.
  options.overall_timeout.reset();
  options.body_rate_floor =
      platform::HttpRateFloor{settings.download_floor_rate, settings.download_floor_window};
  return options;
}

platform::HttpOptions with_upload_floor(platform::HttpOptions options,
                                        const ApiSettings& settings) {
  // The upload floor reuses the download rate and window settings.
  options.upload_rate_floor =
      platform::HttpRateFloor{settings.download_floor_rate, settings.download_floor_window};
  return options;
}

platform::HttpRequest api_request(std::string_view method, std::string_view base_url,
                                  std::string_view path, std::string_view accept,
                                  std::optional<std::string_view> access_token) {
  platform::HttpRequest request;
  request.method = std::string(method);
  // The path is appended as given, so base_url must not end with a slash and the path must begin
  // with one.
  request.url = std::string(base_url) + std::string(path);
  request.headers.push_back({"Accept", std::string(accept)});
  if (access_token) {
    request.headers.push_back({"Authorization", "Bearer " + std::string(*access_token)});
  }
  return request;
}

CoreError map_api_error(long status, const MsgResult<std::string>& body) {
  nlohmann::json parsed;  // null when the body cannot be read or parsed
  if (body) {
    if (MsgResult<nlohmann::json> value = parse_json_text(*body); value) parsed = std::move(*value);
  }
  const nlohmann::json* detail = &parsed;
  if (parsed.is_object()) {
    // Both {"error": {...}} and a flat object are read: {"error":{"code":"x","message":"m"}} with
    // status 503 gives kApiTransient and "m (HTTP 503)".
    if (auto it = parsed.find("error"); it != parsed.end()) detail = &*it;
  }
  std::string code(codes::kApiError);
  std::string message(kDefaultApiErrorMessage);
  if (detail->is_object()) {
    if (auto it = detail->find("code"); it != detail->end() && it->is_string()) {
      code = it->get<std::string>();
    }
    if (auto it = detail->find("message"); it != detail->end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  // The status overrides the body's code for 401, 408, 429 and 5xx; other statuses keep the body's
  // code, or kApiError when it has none.
  if (status == 401) {
    code = codes::kNotAuthenticated;
  } else if (status >= 500 || status == 408 || status == 429) {
    code = codes::kApiTransient;
  }
  CoreError error = core_error_formatted(code, fmt::format("{} (HTTP {})", message, status));
  error.http_status = status;
  return error;
}

Result<nlohmann::json> map_api_response(
    const platform::HttpResult<platform::HttpResponse>& outcome) {
  if (!outcome) return std::unexpected(core_error(codes::kApiUnavailable, outcome.error().message));
  const platform::HttpResponse& response = *outcome;
  // An unreadable error body is passed on as well, and map_api_error then falls back to the
  // default code and message.
  if (response.status >= 400) return std::unexpected(map_api_error(response.status, response.body));
  if (!response.body) {
    return std::unexpected(core_error_formatted(
        codes::kApiUnavailable, "could not read API response: " + response.body.error()));
  }
  MsgResult<nlohmann::json> value = parse_json_text(*response.body);
  if (!value) {
    CoreError error =
        core_error_formatted(codes::kApiUnavailable, "invalid API response: " + value.error());
    // The status is kept only when the body's end was marked, so a failed parse of a body that may
    // have been cut short carries no status.
    if (answer_end_is_marked(response.status, response.headers, response.framed))
      error.http_status = response.status;
    return std::unexpected(std::move(error));
  }
  return std::move(*value);
}

Result<nlohmann::json> api_get_json(std::string_view base_url, std::string_view path,
                                    std::optional<std::string_view> access_token,
                                    const ApiSettings& settings) {
  platform::HttpRequest request =
      api_request("GET", base_url, path, "application/json", access_token);
  return map_api_response(platform::http_fetch(
      std::move(request), api_http_options(settings, access_token.has_value())));
}

Result<nlohmann::json> api_post_json(std::string_view base_url, std::string_view path,
                                     std::string_view access_token, const nlohmann::json& value,
                                     const ApiSettings& settings) {
  platform::HttpRequest request =
      api_request("POST", base_url, path, "application/json", access_token);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::make_shared<platform::BytesBody>(json::to_compact(value));
  // A POST here always carries the token, so its redirects stay within the same origin.
  return map_api_response(
      platform::http_fetch(std::move(request), api_http_options(settings, true)));
}

}  // namespace brim
