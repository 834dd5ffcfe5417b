// The records of a signed-in device session and of the account state that the front-end sees.
//
// `InstalledDeviceSession` is what the front-end hands over after the browser sign-in;
// `StoredDeviceSession` is what goes into storage (the refresh token to the keyring, the rest to
// device-session.json); `DeviceSessionMetadata` is what comes back from the file. None of them is
// ever logged. Plain values; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brim {

struct InstalledDeviceSession {
  std::string base_url;
  std::string user_id;
  std::string email;
  std::string device_session_id;
  std::string access_token_expires_at;
  std::string access_token;
  std::string refresh_token;

  friend bool operator==(const InstalledDeviceSession&, const InstalledDeviceSession&) = default;
};

struct StoredDeviceSession {
  std::string base_url;
  std::string user_id;
  std::string email;
  std::string device_session_id;
  std::string access_token_expires_at;
  std::string refresh_token;
  bool validated = false;

  friend bool operator==(const StoredDeviceSession&, const StoredDeviceSession&) = default;
};

struct DeviceSessionMetadata {
  std::string base_url;
  std::string user_id;
  std::string email;
  std::string device_session_id;
  std::string access_token_expires_at;
  bool validated = true;

  friend bool operator==(const DeviceSessionMetadata&, const DeviceSessionMetadata&) = default;
};

// The session without its refresh token.
DeviceSessionMetadata metadata_of(const StoredDeviceSession& session);
// The metadata with a refresh token.
StoredDeviceSession with_refresh_token(const DeviceSessionMetadata& metadata,
                                       std::string refresh_token);

enum class AccountMode { kAccountEnabled, kLocalOnly };

// The account state: account-enabled with the user's id and e-mail address, or local-only with
// neither.
struct AccountSnapshot {
  AccountMode mode = AccountMode::kLocalOnly;
  std::optional<std::string> user_id;
  std::optional<std::string> email;

  static AccountSnapshot local_only() { return {}; }
  static AccountSnapshot enabled(std::string user_id, std::string email) {
    return {AccountMode::kAccountEnabled, std::move(user_id), std::move(email)};
  }

  friend bool operator==(const AccountSnapshot&, const AccountSnapshot&) = default;
};

// {"mode":…,"userId":…,"email":…} in that order; absent texts are null.
nlohmann::ordered_json account_snapshot_json(const AccountSnapshot& snapshot);
// The same, written compactly.
std::string account_snapshot_to_json(const AccountSnapshot& snapshot);

// Where the account provider announces a changed account state. The application sends it to the
// front-end as "desktop-account-changed". Called on the thread of the account operation, with the
// provider's session gate held, so an implementation must never wait on anything that may itself
// wait for the account (the user-interface thread included).
class AccountEventSink {
 public:
  virtual ~AccountEventSink() = default;
  virtual void emit_account_changed(const AccountSnapshot& snapshot) = 0;
};

}  // namespace brim
