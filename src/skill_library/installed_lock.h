// The lock between processes over `installed.json`.
//
// The application itself runs once per user, but the command runner, tests and tools may run
// beside it on the same home. Every read-modify-write of the index therefore also holds an
// exclusive flock on `skills/.installed.lock`, taken after the library's own lock. The file is
// created 0600 when first needed and is never written into or deleted. Waiting never blocks in
// the kernel: a stopped process that holds the lock must not hang the caller, so the lock is
// tried again for at most 5 seconds.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_info.h"
#include "skill_library/skill_error.h"

namespace brim {

inline constexpr std::string_view kInstalledLockFileName = ".installed.lock";
inline constexpr std::chrono::milliseconds kInstalledLockWait{5000};

// Holds the flock while it lives.
class InstalledIndexLock {
 public:
  explicit InstalledIndexLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  platform::UniqueFd fd_;
};

// Takes the lock in `root`, which must exist. Fails with `skill_library_unavailable`: "could not
// lock installed Skill metadata" when the lock file cannot be opened (or is not a regular file),
// "installed Skill metadata is locked by another process" when the wait ran out.
SkillResult<InstalledIndexLock> lock_installed_index(
    const std::filesystem::path& root, std::chrono::milliseconds wait = kInstalledLockWait);

// As above, but answers nullopt without creating anything when `root` does not exist yet, since
// then there is no index to protect.
SkillResult<std::optional<InstalledIndexLock>> lock_installed_index_if_present(
    const std::filesystem::path& root, std::chrono::milliseconds wait = kInstalledLockWait);

}  // namespace brim
