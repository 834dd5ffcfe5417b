// The one shared account session of the process: the signed-in device session, the access token
// in memory, and the account epoch that tells a caller whether the token it holds is still the
// current one.
//
// Built once by the set-up step and shared by reference counting (`AppState`, `DesktopCore`).
// Every request that carries the access token runs inside `call_with_credential` or
// `fetch_with_credential`, so no request starts with the token of an account that was replaced
// or signed out, and a refusal that arrives after that is not taken for one of the current token.
//
// Locks, in this order (never the token lock and the session lock together):
//   1. the session gate (writer-preferring): taken for writing by current_credential,
//      refresh_credential, reject_credential, install_account_session and logout_account for
//      their whole run, their own service requests included (each bounded in time); for reading
//      by call_with_credential and fetch_with_credential only while they compare the caller's
//      token with the current one, never while the caller's request runs;
//   2. the token lock (the cached access token) or the session lock (the cached session, held
//      across the store's load).
// Neither mutex is held while the event sink or a caller's request runs. A lock left unusable by
// a failed holder answers `core_unavailable` "desktop core state lock is poisoned".
//
// Threads: every member may be called from any thread; all of them block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/guarded.h"
#include "common/session_gate.h"
#include "desktop_core/credentials/credential_store.h"
#include "desktop_core/credentials/device_session.h"
#include "desktop_core/credentials/service_client.h"
#include "platform/http.h"

namespace brim {

namespace codes {
inline constexpr std::string_view kInvalidSession = "invalid_session";
inline constexpr std::string_view kAccountMismatch = "account_mismatch";
}  // namespace codes

// An access token goes into a request header as it is, so a line break in it would add headers.
bool has_control_character(std::string_view token);
// `invalid_session` "access token contains control characters"
CoreError control_in_access_token();

// "account credential is no longer current"
inline constexpr std::string_view kStaleCredentialMessage =
    "account credential is no longer current";

struct AccountProviderOptions {
  // The exchanges with the service (the account lookup of an install included).
  ApiSettings api;
  // The bound of a revoke exchange, connecting, sending and reading together.
  std::chrono::milliseconds revoke_timeout{2000};
  // The bound of a refresh exchange. The session gate is held while it runs, so a service that
  // stalls after accepting the connection must not hold every account operation for ever.
  std::chrono::milliseconds refresh_timeout{std::chrono::seconds(60)};
};

class AccountProvider {
 public:
  // `base_url` is the checked service base URL (no trailing "/"). Performs no input or output.
  AccountProvider(std::string base_url, std::shared_ptr<CredentialStore> store,
                  std::shared_ptr<AccountEventSink> events, AccountProviderOptions options = {});
  AccountProvider(const AccountProvider&) = delete;
  AccountProvider& operator=(const AccountProvider&) = delete;

  const std::string& base_url() const { return base_url_; }
  const AccountProviderOptions& options() const { return options_; }

  using JsonRequest = std::function<Result<nlohmann::json>()>;
  using StreamRequest = std::function<Result<platform::HttpStream>()>;

  // The cached access token, else a refreshed device session's; nullopt when none is stored or
  // the service refused the refresh (the account is then signed out).
  Result<std::optional<std::string>> current_credential(std::string_view base_url);
  std::uint64_t account_epoch() const { return epoch_.load(); }
  // True while `epoch` and `token` are the provider's current ones. Takes no gate.
  Result<bool> ensure_credential_current(std::string_view base_url, std::uint64_t epoch,
                                         std::string_view token);
  // Runs `request` once when the credential is current, else answers `not_authenticated`
  // "account credential is no longer current". The request itself runs without the gate; a
  // refusal of it after the account epoch moved on answers the same stale-credential error.
  Result<nlohmann::json> call_with_credential(std::string_view base_url, std::uint64_t epoch,
                                              std::string_view token, const JsonRequest& request);
  // The same for a request whose answer is streamed.
  Result<platform::HttpStream> fetch_with_credential(std::string_view base_url, std::uint64_t epoch,
                                                     std::string_view token,
                                                     const StreamRequest& request);
  // A token newer than `rejected_token`: the cached one when another caller already refreshed,
  // else a refreshed device session's; nullopt when no session is stored (any longer).
  Result<std::optional<std::string>> refresh_credential(std::string_view base_url,
                                                        std::string_view rejected_token);
  // Signs the account out when `token` is still the one in memory; otherwise changes nothing.
  Result<void> reject_credential(std::string_view base_url, std::string_view token);

  // The account operations behind the front-end's account commands.
  Result<AccountSnapshot> load_account_snapshot();
  Result<AccountSnapshot> install_account_session(InstalledDeviceSession session);
  Result<AccountSnapshot> logout_account();

 private:
  enum class SessionState { kUnloaded, kEmpty, kLoaded };
  struct SessionField {
    SessionState state = SessionState::kUnloaded;
    DeviceSessionMetadata metadata;
  };

  // The steps shared by the operations above; the caller holds the gate where it must.
  Result<std::optional<std::string>> refresh_device_session(std::string_view base_url);
  // Best effort: callers go on whatever it answers.
  Result<void> revoke_device_session(const StoredDeviceSession& session) const;
  Result<std::optional<DeviceSessionMetadata>> load_device_session();
  Result<void> put_session(const std::optional<StoredDeviceSession>& session,
                           std::optional<std::string> access_token);
  Result<void> forget_access_token();
  Result<void> clear_stored_session();
  Result<void> clear_device_session();
  Result<std::optional<std::string>> cached_token();
  Result<void> roll_back(const std::optional<StoredDeviceSession>& previous,
                         std::optional<std::string> previous_token);
  void revoke_replaced(const std::optional<StoredDeviceSession>& previous,
                       const StoredDeviceSession& installed) const;
  Result<AccountSnapshot> install_locked(InstalledDeviceSession session);
  Result<AccountSnapshot> logout_locked();
  template <class R, class F>
  Result<R> run_current(std::string_view base_url, std::uint64_t epoch, std::string_view token,
                        F&& request);

  const std::string base_url_;
  const std::shared_ptr<CredentialStore> store_;
  const std::shared_ptr<AccountEventSink> events_;
  const AccountProviderOptions options_;
  Guarded<std::optional<std::string>> token_;
  Guarded<SessionField> session_;
  std::atomic<std::uint64_t> epoch_{0};
  SessionGate gate_;
};

}  // namespace brim
