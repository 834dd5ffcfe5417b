/*
 * Converts between the stored and file forms of a device session and writes the account state as
 * JSON. `metadata_of` drops the refresh token and `with_refresh_token` puts one back, copying
 * every other field, so `with_refresh_token(metadata_of(s), s.refresh_token) == s` holds for any
 * `s`. The snapshot is built as ordered JSON, so its keys come out in insertion order: mode,
 * userId, email.
 */
#include "desktop_core/credentials/device_session.h"

#include "common/json_writer.h"

namespace brim {

DeviceSessionMetadata metadata_of(const StoredDeviceSession& session) {
  return DeviceSessionMetadata{session.base_url,        session.user_id,
                               session.email,           session.device_session_id,
                               session.access_token_expires_at, session.validated};
}

StoredDeviceSession with_refresh_token(const DeviceSessionMetadata& metadata,
                                       std::string refresh_token) {
  return StoredDeviceSession{metadata.base_url,        metadata.user_id,
                             metadata.email,           metadata.device_session_id,
                             metadata.access_token_expires_at, std::move(refresh_token),
                             metadata.validated};
}

nlohmann::ordered_json account_snapshot_json(const AccountSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Any mode other than `kAccountEnabled` is written as "local-only".
  out["mode"] = snapshot.mode == AccountMode::kAccountEnabled ? "account-enabled" : "local-only";
  // An absent optional becomes JSON null, e.g. local_only() gives
  // {"mode":"local-only","userId":null,"email":null}.
  out["userId"] = snapshot.user_id ? nlohmann::ordered_json(*snapshot.user_id) : nullptr;
  out["email"] = snapshot.email ? nlohmann::ordered_json(*snapshot.email) : nullptr;
  return out;
}

std::string account_snapshot_to_json(const AccountSnapshot& snapshot) {
  return json::to_compact(account_snapshot_json(snapshot));
}

}  // namespace brim
