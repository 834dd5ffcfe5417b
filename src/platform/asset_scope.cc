/*
 * Keeps a growing list of allowed folders behind one mutex. Every member takes the lock, so the
 * list can be added to while another thread checks a path. Each check compares paths component by
 * component with `path_within`, counting the folder itself as inside.
 */
#include "platform/asset_scope.h"

#include <algorithm>

#include "platform/file_info.h"

namespace brim::platform {

void AssetScope::allow_recursive(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  // An identical folder is added once only, so the list does not grow when a project is opened
  // again.
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
    folders_.push_back(folder);
  }
}

bool AssetScope::allows(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return std::any_of(folders_.begin(), folders_.end(),
                     [&](const auto& folder) { return path_within(path, folder, true); });
}

std::optional<std::filesystem::path> AssetScope::folder_holding(
    const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  // Folders are tried in the order they were added, so the earliest matching folder is the one
  // returned.
  for (const auto& folder : folders_) {
    if (path_within(path, folder, true)) return folder;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> AssetScope::folders() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller may use it after the lock is released.
  return folders_;
}

}  // namespace brim::platform
