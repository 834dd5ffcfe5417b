// Telling a running install's staging folder from one a dead install left behind, by an advisory
// lock rather than by a process number (which another pid namespace reuses, and which needs
// /proc to check).
//
// The staging folder `staging/install-{uuid}` is the package itself (it must hold only the
// declared files and becomes the package folder by one rename), so its lock lives beside it:
// `staging/install-{uuid}.lock`, created and flock'ed before the folder is made, held for the
// install's whole life and removed once the folder is gone. A sweep takes a folder only when it
// can lock its lock file, and removes a lock file alone only while holding its lock. Both sides
// check, once locked, that the name still leads to the file they locked: a lock on a file that was
// removed (or replaced) meanwhile protects nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_info.h"

namespace brim {

inline constexpr std::string_view kStagingInstallPrefix = "install-";
inline constexpr std::string_view kStagingLockSuffix = ".lock";

// The lock of one running install's staging folder. Movable; released when dropped.
class StagingLock {
 public:
  // Creates and locks a new lock file `install-{uuid}.lock` in `staging`. nullopt when none could
  // be had (the folder is missing, a UUID could not be made, or the file could not be created).
  static std::optional<StagingLock> create(const std::filesystem::path& staging);

  StagingLock(StagingLock&&) = default;
  // Releases this lock first.
  StagingLock& operator=(StagingLock&& other) noexcept;
  ~StagingLock() { release(); }

  // The folder this lock keeps: `staging/install-{uuid}` (not made here).
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& lock_file() const { return lock_file_; }

  // Removes the lock file when the folder is gone, then lets go of the lock. A folder still there
  // keeps its lock file, unlocked: the next sweep takes both.
  void release();

 private:
  StagingLock(platform::UniqueFd fd, std::filesystem::path folder, std::filesystem::path lock_file)
      : fd_(std::move(fd)), folder_(std::move(folder)), lock_file_(std::move(lock_file)) {}

  platform::UniqueFd fd_;
  std::filesystem::path folder_;
  std::filesystem::path lock_file_;
};

// Whether `name` is that of a staging lock file ("install-" … ".lock").
bool is_staging_lock_name(std::string_view name);

// What a sweep finds at a staging lock file.
struct StagingLockProbe {
  enum class State {
    kMissing,   // no such entry
    kNotALock,  // something else than a regular file by that name
    kHeld,      // a running install holds it, or it changed while it was being locked
    kLocked,    // locked by the probe, and still named so: its install is gone
  };
  State state = State::kMissing;
  platform::UniqueFd fd;  // holds the lock while kLocked
};

// Tries to lock `name` in the open folder `staging`, never waiting and creating nothing.
StagingLockProbe probe_staging_lock(int staging, const std::string& name);

// Whether the open file `fd` is the one `name` in `dir` names now.
bool still_named(int dir, const std::filesystem::path& name, int fd);

}  // namespace brim
