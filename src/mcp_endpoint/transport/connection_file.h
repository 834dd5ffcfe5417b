// `mcp-connection.json`: where the running endpoint listens and which token opens it, for the
// agent bridge and other programs of the same user.
//
// The file holds the bearer token, so it is always mode 0600 in the 0700 application data
// folder, whatever an earlier file's mode was. It is replaced as a whole (a reader sees the old
// file or the new one) and removed at an orderly stop only while it still describes this launch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brim::mcp {

inline constexpr std::string_view kConnectionFileName = "mcp-connection.json";

// The record of the file, in the order of its keys.
struct ConnectionInfo {
  std::string url;
  std::string token;
  std::uint16_t port = 0;
  std::string launch_id;
  std::uint32_t pid = 0;
  std::string started_at;
};

// The file's bytes: two-space layout, keys in record order, no line end after the closing brace.
std::string connection_info_to_json(const ConnectionInfo& info);

// Reads the file's bytes: one JSON object with all six keys (others skipped, none twice), `port`
// within 16 bits and `pid` within 32 bits unsigned.
MsgResult<ConnectionInfo> read_connection_info(std::string_view text);

// Proof that this launch wrote the file. Move-only; dropping it (or `release`) deletes the file
// if its `launchId` is still this guard's.
class ConnectionFileGuard {
 public:
  ConnectionFileGuard(std::filesystem::path path, std::string launch_id)
      : path_(std::move(path)), launch_id_(std::move(launch_id)) {}
  ~ConnectionFileGuard() { release(); }
  ConnectionFileGuard(ConnectionFileGuard&& other) noexcept;
  ConnectionFileGuard& operator=(ConnectionFileGuard&& other) noexcept;
  ConnectionFileGuard(const ConnectionFileGuard&) = delete;
  ConnectionFileGuard& operator=(const ConnectionFileGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& launch_id() const { return launch_id_; }

  // Runs `remove_connection_file_if_owned` once; later calls do nothing.
  void release();

 private:
  std::filesystem::path path_;
  std::string launch_id_;
  bool released_ = false;
};

// Writes the file for `token` and `port` in the application data folder (created 0700 when
// missing) with a new launch id, this process's id and the current time. Fails with the text the
// endpoint prints: "unknown path" when there is no application data folder, else the operating
// system's text; the target is then unchanged and no temporary file of this launch remains.
MsgResult<ConnectionFileGuard> write_connection_file(std::string_view token, std::uint16_t port);

// Deletes the file at `guard.path()` when it decodes and names `guard.launch_id()` byte for
// byte. Reports nothing: a missing, unreadable or foreign file stays as it is.
void remove_connection_file_if_owned(const ConnectionFileGuard& guard);

}  // namespace brim::mcp
