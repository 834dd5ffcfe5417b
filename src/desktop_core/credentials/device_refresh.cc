// The two exchanges with the service's device-session endpoints: the refresh, which trades the
// stored refresh token for a new access token and a new refresh token, and the best-effort revoke.
#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "desktop_core/credentials/account_provider.h"

namespace brim {

namespace {

// Both paths are appended to the provider's own `base_url_`.
constexpr std::string_view kRefreshPath = "/v1/auth/device/refresh";
constexpr std::string_view kRevokePath = "/v1/auth/device/revoke";

CoreError auth_unavailable_text(std::string message) {
  return core_error_formatted(codes::kAuthUnavailable, std::move(message));
}

// {"deviceSessionId": …, "refreshToken": …}, compact, keys in ascending order.
std::string session_body(const std::string& device_session_id, const std::string& refresh_token) {
  // An nlohmann::json object sorts its keys, so "deviceSessionId" precedes "refreshToken" in the
  // output whatever the insertion order.
  nlohmann::json body = nlohmann::json::object();
  body["deviceSessionId"] = device_session_id;
  body["refreshToken"] = refresh_token;
  return json::to_compact(body);
}

// A member that counts as present: a JSON string of at least one byte.
const std::string* present_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  // An empty string counts as absent here, so every member taken from the answer has at least one
  // byte.
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

CoreError omitted(std::string_view member) {
  // E.g. omitted("email") gives `kAuthUnavailable` "device session refresh omitted email".
  return auth_unavailable_text(fmt::format("device session refresh omitted {}", member));
}

}  // namespace

Result<std::optional<std::string>> AccountProvider::refresh_device_session(
    std::string_view base_url) {
  // A request for any other base URL is refused before storage or the network is touched.
  if (base_url != base_url_) {
    return std::unexpected(
        core_error(codes::kInvalidSession, "credential request used a different backend"));
  }
  ASSIGN_OR_RETURN(std::optional<std::string> cached, cached_token());
  // When `cached_token` yields a token, it is returned as is and no request is made.
  if (cached) return cached;

  ASSIGN_OR_RETURN(std::optional<DeviceSessionMetadata> stored, load_device_session());
  // No stored session is the signed-out case (nullopt), but a stored session whose keyring entry
  // is missing is an error.
  if (!stored) return std::nullopt;
  ASSIGN_OR_RETURN(std::optional<std::string> refresh_token,
                   store_->read_refresh_credential(base_url_));
  if (!refresh_token) {
    return std::unexpected(auth_unavailable_text("trusted device session credential is unavailable"));
  }

  platform::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(kRefreshPath);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = std::make_shared<platform::BytesBody>(
      session_body(stored->device_session_id, *refresh_token));
  // The body carries the refresh token: it goes to this one address and nowhere else.
  platform::HttpOptions http_options = api_http_options(options_.api, /*carries_credential=*/true);
  // With redirects off, a 3xx answer arrives here as a status and is refused below.
  http_options.max_redirects = 0;
  http_options.overall_timeout = options_.refresh_timeout;
  auto outcome = platform::http_fetch(std::move(request), http_options);

  if (!outcome) {
    return std::unexpected(auth_unavailable_text(
        fmt::format("device session refresh was unavailable: {}", outcome.error().message)));
  }
  // The service refused the refresh token: the local session is cleared and the caller sees
  // "signed out"; an error from the clearing is returned instead.
  if (outcome->status == 401) {
    RETURN_IF_ERROR(clear_device_session());
    return std::nullopt;
  }
  // 4xx and 5xx are tested before 3xx, so e.g. 503 reads as unavailable and 302 as "redirected
  // (HTTP 302)"; anything below 300 goes on to the body.
  if (outcome->status >= 400) {
    return std::unexpected(auth_unavailable_text(
        fmt::format("device session refresh was unavailable: HTTP status {}", outcome->status)));
  }
  if (outcome->status >= 300) {
    return std::unexpected(auth_unavailable_text(
        fmt::format("device session refresh was redirected (HTTP {})", outcome->status)));
  }
  if (!outcome->body) {
    return std::unexpected(auth_unavailable_text(
        fmt::format("could not read device session refresh: {}", outcome->body.error())));
  }
  // Undecodable bytes are replaced rather than refused, so a bad body fails at the JSON parse
  // below.
  const std::string text = utf8_lossy(*outcome->body);
  auto answer = json::read_document<nlohmann::json>(
      text, [](json::Reader& reader) { return reader.read_value(); });
  if (!answer) {
    return std::unexpected(auth_unavailable_text(fmt::format(
        "device session refresh returned invalid JSON: {}", answer.error().to_string())));
  }

  const nlohmann::json& doc = *answer;
  // `find` is called only on an object; for any other document the iterator is end() and "session"
  // is reported as omitted.
  auto session_it = doc.is_object() ? doc.find("session") : doc.end();
  if (!doc.is_object() || session_it == doc.end() || !session_it->is_object()) {
    return std::unexpected(omitted("session"));
  }
  auto user_it = doc.find("user");
  if (user_it == doc.end() || !user_it->is_object()) return std::unexpected(omitted("user"));
  const nlohmann::json& session = *session_it;
  const nlohmann::json& user = *user_it;

  const std::string* access_token = present_text(session, "accessToken");
  if (!access_token) return std::unexpected(omitted("accessToken"));
  // A token with a control character is refused before anything is stored.
  if (has_control_character(*access_token)) return std::unexpected(control_in_access_token());
  const std::string* user_id = present_text(user, "id");
  if (!user_id) return std::unexpected(omitted("id"));
  const std::string* email = present_text(user, "email");
  if (!email) return std::unexpected(omitted("email"));
  // The identity is compared before the remaining session members are checked, so a different
  // account clears the session even when the answer is otherwise incomplete; the clearing's own
  // result is dropped so the mismatch is what the caller sees.
  if (*user_id != stored->user_id || *email != stored->email) {
    // Another account answered for this device session: nothing of it may stay signed in.
    (void)clear_device_session();
    return std::unexpected(core_error(
        codes::kAccountMismatch, "device session refresh returned a different account identity"));
  }
  const std::string* device_session_id = present_text(session, "deviceSessionId");
  if (!device_session_id) return std::unexpected(omitted("deviceSessionId"));
  const std::string* expires_at = present_text(session, "accessExpiresAt");
  if (!expires_at) return std::unexpected(omitted("accessExpiresAt"));
  const std::string* new_refresh_token = present_text(session, "refreshToken");
  if (!new_refresh_token) return std::unexpected(omitted("refreshToken"));

  // The new refresh token replaces the stored one, and the session is stored as validated.
  StoredDeviceSession refreshed{base_url_,          *user_id,    *email,
                                *device_session_id, *expires_at, *new_refresh_token,
                                /*validated=*/true};
  // Storage first, then the in-memory session, then the event: a storage failure returns before
  // `put_session` is called and before any event is sent.
  RETURN_IF_ERROR(store_->persist_device_credential(refreshed));
  RETURN_IF_ERROR(put_session(refreshed, *access_token));
  events_->emit_account_changed(AccountSnapshot::enabled(refreshed.user_id, refreshed.email));
  return *access_token;
}

Result<void> AccountProvider::revoke_device_session(const StoredDeviceSession& session) const {
  platform::HttpRequest request;
  request.method = "POST";
  // Always the provider's base URL, never the session's own.
  request.url = base_url_ + std::string(kRevokePath);
  request.headers = {{"Content-Type", "application/json"}};
  request.default_accept = false;
  request.body = std::make_shared<platform::BytesBody>(
      session_body(session.device_session_id, session.refresh_token));
  platform::HttpOptions http_options = api_http_options(options_.api, /*carries_credential=*/true);
  http_options.max_redirects = 0;
  http_options.overall_timeout = options_.revoke_timeout;
  // Best effort: the callers go on whatever the outcome.
  auto outcome = platform::http_fetch(std::move(request), http_options);
  if (!outcome) {
    return std::unexpected(auth_unavailable_text(
        fmt::format("device session revocation was unavailable: {}", outcome.error().message)));
  }
  // Only a transport failure or a 3xx counts as failure; any other status, 4xx and 5xx included,
  // returns success.
  if (outcome->status >= 300 && outcome->status < 400) {
    return std::unexpected(auth_unavailable_text(
        fmt::format("device session revocation was redirected (HTTP {})", outcome->status)));
  }
  return {};
}

}  // namespace brim
