// Where a signed-in device session outlives the process: its metadata in device-session.json of
// the application data folder, its refresh token in the desktop's secret store. The access
// token is never stored.
//
// Everything is keyed by the service base URL: the keyring entry's user name is
// "device-refresh:" + base URL, and a file that names another base URL reads as no session.
// The file and the keyring entry are written and removed by separate steps; the account
// provider orders the calls. No state and no lock of its own: any thread may call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop_core/credentials/device_session.h"
#include "platform/secret_store.h"

namespace brim {

inline constexpr std::string_view kCredentialService = "com.brimvellion.desktop.auth";
inline constexpr std::string_view kCredentialKeyPrefix = "device-refresh:";
// The largest device-session.json read; a larger file is refused.
inline constexpr std::size_t kDeviceSessionFileLimit = 1 << 20;

// "device-refresh:" + base URL, no separator, no escaping.
std::string credential_key(std::string_view base_url);

// The pretty-printed document of device-session.json for `session`, with `last_auth_at`.
std::string device_session_document(const StoredDeviceSession& session,
                                    std::string_view last_auth_at);

class CredentialStore {
 public:
  using PathResolver = std::function<MsgResult<std::filesystem::path>()>;

  // `file_path` finds device-session.json (by default `device_session_file_path`).
  explicit CredentialStore(std::shared_ptr<platform::SecretStore> secrets,
                           PathResolver file_path = {});

  // The metadata of the stored session of `base_url`, or nullopt when none is stored for it.
  Result<std::optional<DeviceSessionMetadata>> load_device_session_record(
      std::string_view base_url) const;
  // The refresh token of `base_url`, or nullopt when the keyring has none.
  Result<std::optional<std::string>> read_refresh_credential(std::string_view base_url) const;
  // The keyring entry first, then the file (replaced whole, mode 0600).
  Result<void> persist_device_credential(const StoredDeviceSession& session) const;
  // Removes both; each removal is tried whatever the other gave.
  Result<void> clear_device_credential(std::string_view base_url) const;
  // Removes the keyring entry alone; the keyring's error when it cannot.
  Result<void> clear_refresh_credential(std::string_view base_url) const;

 private:
  std::shared_ptr<platform::SecretStore> secrets_;
  PathResolver file_path_;
};

}  // namespace brim
