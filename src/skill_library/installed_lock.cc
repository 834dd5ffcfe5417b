/*
 * Takes the exclusive flock over the installed index. The lock file in the root is opened without
 * following a link and created when missing, then checked to be a regular file. After that, a
 * non-blocking flock is polled until it succeeds or the wait runs out. The two public calls differ
 * only in how a missing root is answered: as an error, or as no lock.
 */
#include "skill_library/installed_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace brim {

namespace {

// With the default wait of 5000 ms, this gives about a hundred tries before the call gives up.
constexpr std::chrono::milliseconds kRetryInterval{50};

std::unexpected<SkillError> lock_failed() {
  return skill_failure(skill_codes::kLibraryUnavailable, "could not lock installed Skill metadata");
}

// The open lock file, created when missing; nullopt when `root` itself does not exist.
SkillResult<std::optional<platform::UniqueFd>> open_lock_file(const std::filesystem::path& root) {
  auto fd = platform::open_no_follow(root / kInstalledLockFileName, O_RDWR | O_CREAT, 0600);
  if (!fd) {
    // O_CREAT would create a missing file, so ENOENT here means the root folder itself is missing.
    if (fd.error() == ENOENT) return std::optional<platform::UniqueFd>();
    return lock_failed();
  }
  auto kind = platform::inspect_fd(fd->get());
  if (!kind || *kind != platform::EntryKind::kRegular) return lock_failed();
  return std::optional<platform::UniqueFd>(std::move(*fd));
}

SkillResult<InstalledIndexLock> wait_for_flock(platform::UniqueFd fd,
                                               std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // An interrupted call is tried again at once, without sleeping.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return lock_failed();
    // The deadline is checked only after a failed try, so a zero wait still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return skill_failure(skill_codes::kLibraryUnavailable,
                           "installed Skill metadata is locked by another process");
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
  return InstalledIndexLock(std::move(fd));
}

}  // namespace

SkillResult<InstalledIndexLock> lock_installed_index(const std::filesystem::path& root,
                                                     std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(auto fd, open_lock_file(root));
  // Here a missing root is a failure; the _if_present variant answers nullopt instead.
  if (!fd) return lock_failed();
  return wait_for_flock(std::move(*fd), wait);
}

SkillResult<std::optional<InstalledIndexLock>> lock_installed_index_if_present(
    const std::filesystem::path& root, std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(auto fd, open_lock_file(root));
  if (!fd) return std::optional<InstalledIndexLock>();
  ASSIGN_OR_RETURN(auto held, wait_for_flock(std::move(*fd), wait));
  return std::optional<InstalledIndexLock>(std::move(held));
}

}  // namespace brim
