// src/shell/updater: the updater and the check of its packages' signatures.
//
// The application's updater: asks the update server for a manifest, downloads a newer package,
// checks its signature against the build's public key, and replaces the executable with it.
//
// The manifest is a JSON object {"version", "notes", "pubDate", "url", "signature"}; the
// signature is the base64 of a minisign signature file of the package (update_signature.h).
//
// Every operation blocks: run them on a worker, never on the user-interface thread. Any thread
// may call them; the state between them (the update found, the verified package) is guarded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace brim::shell {

inline constexpr std::uint64_t kDefaultUpdateSizeCap = 512ull * 1024 * 1024;

struct UpdaterSettings {
  // The manifest's URL; "{{target}}" becomes "linux" and "{{arch}}" the machine (uname).
  std::string endpoint;
  // The base64 of the two-line public key text that packages must be signed with.
  std::string pubkey;
  std::string current_version;
  std::uint64_t max_package_bytes = kDefaultUpdateSizeCap;
  // Plain http to a loopback host; only tests turn it on.
  bool allow_loopback_http = false;
  // The executable saved at start-up; install fails without one.
  std::optional<std::filesystem::path> executable;
  // Where the verified package is kept; unset: ${XDG_CACHE_HOME:-~/.cache}/<identifier>/update.
  std::optional<std::filesystem::path> cache_dir;
};

// The build's endpoint and key (CMake cache variables), the program's version, the size cap.
UpdaterSettings default_updater_settings();

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The front-end's view of an update: {"currentVersion", "version", "notes", "pubDate"}.
std::string update_info_json(const UpdateInfo& info);

// -1, 0 or 1 as `a` is older than, equal to or newer than `b` (semantic versions); nullopt when
// either is not one.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  // Called while a package downloads: the bytes received since the last call, and the whole
  // size when the server said it.
  using Progress =
      std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> content_length)>;

  explicit Updater(UpdaterSettings settings);

  // The update the server offers when it is newer than this program, else nullopt.
  MsgResult<std::optional<UpdateInfo>> check();
  // Downloads the package of the update found by the last `check`, checks its size and
  // signature, and keeps it (0600) as the one verified package.
  MsgResult<void> download(const Progress& progress);
  // Replaces the executable with the verified package.
  MsgResult<void> install();

  const UpdaterSettings& settings() const { return settings_; }

 private:
  MsgResult<std::string> checked_url(std::string_view url) const;
  std::filesystem::path cache_dir() const;

  const UpdaterSettings settings_;
  std::mutex mutex_;
  std::optional<UpdateInfo> found_;       // from the last check
  std::optional<UpdateInfo> downloaded_;  // the update whose package is verified and kept
};

}  // namespace brim::shell
