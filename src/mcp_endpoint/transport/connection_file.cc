/*
 * Writes, reads and removes the connection file that tells outside agents the endpoint's URL, port
 * and bearer token. `write_connection_file` builds a record with a fresh launch id, atomically
 * replaces the file with mode 0600, and returns a guard holding the path and that launch id. The
 * guard's `release` takes effect once and removes the file only while it still carries the same
 * launch id, so a file written by a later launch is left in place. Reading back goes through
 * `read_connection_info`, which accepts only the object form of the record.
 */
#include "mcp_endpoint/transport/connection_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <limits>

#include "common/atomic_file.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/record_fields.h"
#include "common/timestamp.h"
#include "common/uuid.h"
#include "platform/file_info.h"
#include "platform/folders.h"

namespace brim::mcp {

namespace {

// The order here sets the indexes the reader's switch dispatches on: 0 is url, 5 is startedAt.
constexpr json::FieldSpec kConnectionFields[] = {{"url"},      {"token"}, {"port"},
                                                 {"launchId"}, {"pid"},   {"startedAt"}};

// The whole file; nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing into child processes started by exec.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  platform::UniqueFd fd(raw);
  auto bytes = platform::read_all(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string connection_info_to_json(const ConnectionInfo& info) {
  // ordered_json keeps insertion order, so the file lists its keys in the same order as
  // kConnectionFields.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["url"] = info.url;
  record["token"] = info.token;
  record["port"] = info.port;
  record["launchId"] = info.launch_id;
  record["pid"] = info.pid;
  record["startedAt"] = info.started_at;
  return json::to_pretty(record);
}

MsgResult<ConnectionInfo> read_connection_info(std::string_view text) {
  ConnectionInfo info;
  auto read = json::read_document<bool>(text, [&](json::Reader& reader) -> json::JResult<bool> {
    // The record's positional form is no connection file.
    if (reader.peek() != '{') {
      auto found = reader.read_unexpected();
      if (!found) return std::unexpected(found.error());
      return std::unexpected(reader.invalid_type(*found, "struct ConnectionInfo"));
    }
    auto fields = reader.read_record(
        {"struct ConnectionInfo", kConnectionFields},
        [&](std::size_t index, json::Reader& r) -> json::JResult<void> {
          switch (index) {
            case 0:
              return json::read_into(r, info.url);
            case 1:
              return json::read_into(r, info.token);
            case 2: {
              auto port = r.read_u64();
              if (!port) return std::unexpected(port.error());
              // The port is read as a u64 and range-checked rather than narrowed, so 70000 is
              // refused as a u16 value instead of wrapping to 4464.
              if (*port > std::numeric_limits<std::uint16_t>::max()) {
                return std::unexpected(
                    r.invalid_value(fmt::format("integer `{}`", *port), "u16"));
              }
              info.port = static_cast<std::uint16_t>(*port);
              return {};
            }
            case 3:
              return json::read_into(r, info.launch_id);
            case 4:
              return json::read_into(r, info.pid);
            // With six fields declared, only index 5, startedAt, reaches here.
            default:
              return json::read_into(r, info.started_at);
          }
        });
    if (!fields) return std::unexpected(fields.error());
    return true;
  });
  // The reader's error becomes plain text, the form every MsgResult carries.
  if (!read) return std::unexpected(read.error().to_string());
  return info;
}

ConnectionFileGuard::ConnectionFileGuard(ConnectionFileGuard&& other) noexcept
    : path_(std::move(other.path_)),
      launch_id_(std::move(other.launch_id_)),
      released_(other.released_) {
  // Marking the source released stops it from deleting the file this guard now owns.
  other.released_ = true;
}

ConnectionFileGuard& ConnectionFileGuard::operator=(ConnectionFileGuard&& other) noexcept {
  if (this != &other) {
    // The file this guard held is removed before it takes over the other guard's file.
    release();
    path_ = std::move(other.path_);
    launch_id_ = std::move(other.launch_id_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void ConnectionFileGuard::release() {
  if (released_) return;
  // The flag is set before removing, so a failed removal is never tried again.
  released_ = true;
  remove_connection_file_if_owned(*this);
}

MsgResult<ConnectionFileGuard> write_connection_file(std::string_view token, std::uint16_t port) {
  // Checked first so that a missing data location fails with "unknown path" before any folder is
  // created.
  if (!platform::app_data_dir()) return std::unexpected(std::string("unknown path"));
  // Created 0700 when missing: the file below holds the bearer token.
  auto folder = platform::ensure_app_data_dir();
  if (!folder) return std::unexpected(std::move(folder).error());
  const auto target = *folder / kConnectionFileName;

  ConnectionInfo info;
  info.url = fmt::format("http://127.0.0.1:{}/mcp", port);
  info.token = std::string(token);
  info.port = port;
  info.launch_id = new_uuid_v4();
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.started_at = utc_timestamp_now();

  AtomicWriteOptions options;
  // The launch id in the temporary name keeps two launches writing at once from sharing one
  // temporary file.
  options.temp_name = fmt::format(".{}.{}.tmp", kConnectionFileName, info.launch_id);
  options.force_mode = 0600;
  auto written = atomic_replace_file(target, connection_info_to_json(info), options);
  if (!written) return std::unexpected(std::move(written).error().os_error);
  return ConnectionFileGuard(target, std::move(info.launch_id));
}

void remove_connection_file_if_owned(const ConnectionFileGuard& guard) {
  const auto bytes = read_whole_file(guard.path());
  // An unreadable file, an unparsable one or one with another launch id is left untouched, and a
  // failed removal is ignored.
  if (!bytes) return;
  const auto info = read_connection_info(*bytes);
  if (!info || info->launch_id != guard.launch_id()) return;
  std::error_code ignored;
  std::filesystem::remove(guard.path(), ignored);
}

}  // namespace brim::mcp
