// The folders whose files the web view may load through the application's asset protocol.
//
// Folders are only ever added: the assets folders of every project opened or created since the
// process started stay loadable until it ends. The web view's scheme handler asks `allows` from
// its own thread, so every member is thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace brim::platform {

class AssetScope {
 public:
  // Allows `folder` (canonical) and everything below it.
  void allow_recursive(const std::filesystem::path& folder);
  // True when the canonical `path` lies inside an allowed folder.
  bool allows(const std::filesystem::path& path) const;
  // The allowed folder that holds the canonical `path`, nullopt when none does.
  std::optional<std::filesystem::path> folder_holding(const std::filesystem::path& path) const;
  std::vector<std::filesystem::path> folders() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace brim::platform
