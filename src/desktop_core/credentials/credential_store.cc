/*
 * Keeps a device session across runs: its metadata in a JSON file and its refresh token in the
 * desktop secret store, both keyed by `credential_key(base_url)`. Reading passes through
 * `read_session_file`, which opens without following links, insists on a regular file, caps its
 * size and requires UTF-8; the loader then treats a file written for another base URL or key as no
 * session rather than an error. Writing stores the keyring entry before the file, and clearing
 * tries both. Almost every failure becomes `kAuthUnavailable`; a keyring that cannot be opened on
 * read or remove becomes `kLocalError`.
 */
#include "desktop_core/credentials/credential_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/file_info.h"
#include "platform/folders.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

CoreError auth_unavailable(std::string_view message) {
  return core_error(codes::kAuthUnavailable, message);
}

// A keyring that could not `action` ("read", "remove") the device credential.
CoreError keyring_failure(const platform::SecretError& error, std::string_view action) {
  // A keychain that cannot be opened at all is reported as a local error carrying the keychain's
  // message; any other keyring error names the action, e.g. action "read" with message "denied"
  // gives "could not read device credential: denied".
  if (error.kind == platform::SecretError::Kind::kUnavailable) {
    return core_error_formatted(codes::kLocalError,
                                fmt::format("Could not open keychain entry: {}", error.message));
  }
  return core_error_formatted(
      codes::kAuthUnavailable,
      fmt::format("could not {} device credential: {}", action, error.message));
}

CoreError unreadable(std::string_view why) {
  return core_error_formatted(codes::kAuthUnavailable,
                              fmt::format("could not read device session metadata: {}", why));
}

// The member `key` when it is a string.
const std::string* string_field(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  // A missing member and a member of another JSON type both give nullptr, so a number where a
  // string belongs reads the same as an absent member.
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The label that keyring tools show for the entry.
std::string secret_label(std::string_view base_url) {
  return fmt::format("Brimvellion device session ({})", base_url);
}

platform::SecretKey secret_key(const std::string& key) {
  return platform::SecretKey{kCredentialService, key};
}

// The file's text, nullopt when there is no file. Only a regular file reached without a link,
// of at most kDeviceSessionFileLimit bytes, is read.
Result<std::optional<std::string>> read_session_file(const fs::path& path) {
  auto fd = platform::open_no_follow(path, O_RDONLY);
  if (!fd) {
    // No file at all is the normal signed-out case, so it is nullopt and not an error.
    if (fd.error() == ENOENT) return std::nullopt;
    // ELOOP is what a no-follow open reports for a link, so a link at the path is refused as not a
    // regular file.
    if (fd.error() == ELOOP) return std::unexpected(unreadable("not a regular file"));
    return std::unexpected(unreadable(os_error_text(fd.error())));
  }
  // The kind is checked on the opened descriptor, not on the path again, so the entry inspected is
  // the one that is read.
  auto kind = platform::inspect_fd(fd->get());
  if (!kind) return std::unexpected(unreadable(os_error_text(kind.error())));
  if (*kind != platform::EntryKind::kRegular) {
    return std::unexpected(unreadable("not a regular file"));
  }
  // One byte more than the limit is read so that overflow shows: with the limit at 1048576, a file
  // of exactly 1048576 bytes passes, and a read of 1048577 bytes is refused as too large.
  auto bytes = platform::read_at_most(fd->get(), kDeviceSessionFileLimit + 1);
  if (!bytes) return std::unexpected(unreadable(os_error_text(bytes.error())));
  if (bytes->size() > kDeviceSessionFileLimit) {
    return std::unexpected(unreadable("file is too large"));
  }
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(unreadable("stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

// The application data folder and our sub-folder are private to the user.
bool prepare_folders(const fs::path& file) {
  // The grandparent (the data folder) is made before the parent (our sub-folder), both with mode
  // 0700; the first failure stops the loop.
  for (const fs::path& folder : {file.parent_path().parent_path(), file.parent_path()}) {
    if (!platform::create_dirs(folder, 0700)) return false;
  }
  return true;
}

}  // namespace

std::string credential_key(std::string_view base_url) {
  std::string key(kCredentialKeyPrefix);
  key += base_url;
  return key;
}

std::string device_session_document(const StoredDeviceSession& session,
                                    std::string_view last_auth_at) {
  // A held nlohmann::json keeps its members in ascending byte order of the key.
  nlohmann::json doc = nlohmann::json::object();
  doc["accessTokenExpiresAt"] = session.access_token_expires_at;
  doc["baseUrl"] = session.base_url;
  doc["credentialKey"] = credential_key(session.base_url);
  doc["deviceSessionId"] = session.device_session_id;
  doc["email"] = session.email;
  doc["lastAuthAt"] = std::string(last_auth_at);
  doc["userId"] = session.user_id;
  doc["validated"] = session.validated;
  return json::to_pretty(doc);
}

// An empty resolver is replaced by `platform::device_session_file_path`, so `file_path_` is always
// callable.
CredentialStore::CredentialStore(std::shared_ptr<platform::SecretStore> secrets,
                                 PathResolver file_path)
    : secrets_(std::move(secrets)),
      file_path_(file_path ? std::move(file_path)
                           : PathResolver(platform::device_session_file_path)) {}

Result<std::optional<DeviceSessionMetadata>> CredentialStore::load_device_session_record(
    std::string_view base_url) const {
  auto path = file_path_();
  // A path that cannot be resolved is an error here, not "no session".
  if (!path) return std::unexpected(as_local_error(std::move(path).error()));
  ASSIGN_OR_RETURN(std::optional<std::string> text, read_session_file(*path));
  if (!text) return std::nullopt;

  auto value = json::read_document<nlohmann::json>(
      *text, [](json::Reader& reader) { return reader.read_value(); });
  if (!value) {
    return std::unexpected(core_error_formatted(
        codes::kAuthUnavailable,
        fmt::format("could not parse device session metadata: {}", value.error().to_string())));
  }
  // Valid JSON that is not an object reads as no session, while text that does not parse is an
  // error.
  if (!value->is_object()) return std::nullopt;
  const std::string* stored_url = string_field(*value, "baseUrl");
  // Both the base URL and the stored key must match this base URL, so a file written for another
  // service reads as no session.
  if (!stored_url || *stored_url != base_url) return std::nullopt;
  const std::string* stored_key = string_field(*value, "credentialKey");
  if (!stored_key || *stored_key != credential_key(base_url)) return std::nullopt;

  DeviceSessionMetadata metadata;
  metadata.base_url = std::string(base_url);
  // Each of these four members must be a non-empty string; the first that is not is named in the
  // error, e.g. "device session metadata omitted email".
  for (auto [key, field] :
       {std::pair{"userId", &metadata.user_id}, std::pair{"email", &metadata.email},
        std::pair{"deviceSessionId", &metadata.device_session_id},
        std::pair{"accessTokenExpiresAt", &metadata.access_token_expires_at}}) {
    const std::string* text_value = string_field(*value, key);
    if (!text_value || text_value->empty()) {
      return std::unexpected(core_error_formatted(
          codes::kAuthUnavailable, fmt::format("device session metadata omitted {}", key)));
    }
    *field = *text_value;
  }
  auto validated = value->find("validated");
  // Only an explicit JSON false makes the session unvalidated; an absent or non-boolean member
  // counts as true.
  metadata.validated =
      validated == value->end() || !validated->is_boolean() || validated->get<bool>();
  return metadata;
}

Result<std::optional<std::string>> CredentialStore::read_refresh_credential(
    std::string_view base_url) const {
  const std::string key = credential_key(base_url);
  auto secret = secrets_->lookup(secret_key(key));
  // A successful lookup's optional is passed through as is, so an absent entry is nullopt and not
  // an error.
  if (!secret) return std::unexpected(keyring_failure(secret.error(), "read"));
  return std::move(*secret);
}

Result<void> CredentialStore::persist_device_credential(const StoredDeviceSession& session) const {
  const std::string key = credential_key(session.base_url);
  // The keyring is written first; when it fails, the file is not touched.
  auto stored =
      secrets_->store(secret_key(key), secret_label(session.base_url), session.refresh_token);
  if (!stored) {
    return std::unexpected(
        auth_unavailable(stored.error().kind == platform::SecretError::Kind::kUnavailable
                             ? "could not open device credential storage"
                             : "could not persist device credential"));
  }

  // From here on the keyring already holds the new refresh token; an error below returns without
  // removing it.
  auto path = file_path_();
  if (!path) return std::unexpected(auth_unavailable("could not resolve device session storage"));
  if (!prepare_folders(*path)) {
    return std::unexpected(auth_unavailable("could not prepare device session storage"));
  }
  std::string text;
  // An exception from the JSON library while encoding becomes an ordinary error instead of leaving
  // the function.
  try {
    text = device_session_document(session, utc_timestamp_now());
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(auth_unavailable("could not encode device session metadata"));
  }
  // A fresh UUID in the temporary name gives each write its own temporary file, e.g.
  // "device-session.<uuid>.tmp", so two writes in flight do not share one.
  auto id = try_new_uuid_v4();
  if (!id) return std::unexpected(auth_unavailable("could not persist device session metadata"));
  AtomicWriteOptions options;
  options.temp_name = fmt::format("device-session.{}.tmp", *id);
  // The file names the account; it is the user's alone, whatever mode an earlier file had.
  options.force_mode = 0600;
  if (!atomic_replace_file(*path, text, options)) {
    return std::unexpected(auth_unavailable("could not persist device session metadata"));
  }
  return {};
}

Result<void> CredentialStore::clear_refresh_credential(std::string_view base_url) const {
  const std::string key = credential_key(base_url);
  auto cleared = secrets_->clear(secret_key(key));
  // Like the read, an unopenable keychain becomes a local error and any other failure an auth
  // error.
  if (!cleared) return std::unexpected(keyring_failure(cleared.error(), "remove"));
  return {};
}

Result<void> CredentialStore::clear_device_credential(std::string_view base_url) const {
  // Stays false when the path cannot be resolved; an unlink that finds no file counts as cleared.
  bool file_cleared = false;
  if (auto path = file_path_()) {
    file_cleared = ::unlink(path->c_str()) == 0 || errno == ENOENT;
  }
  const std::string key = credential_key(base_url);
  // The keyring is cleared even when the file step failed; its error detail is dropped, and the
  // combined error does not say which step failed.
  const bool entry_cleared = secrets_->clear(secret_key(key)).has_value();
  if (!file_cleared || !entry_cleared) {
    return std::unexpected(auth_unavailable("could not fully clear device session"));
  }
  return {};
}

}  // namespace brim
