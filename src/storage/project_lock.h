// The ownership lock of a project folder: an exclusive flock on `.brimvellion.lock`.
//
// A process owns a project while it holds the lock. The lock belongs to the open file, so a
// second acquisition in this same process is refused like a foreign one, and every duplicate made
// by `retain_project_lock` keeps it alive (a running generation keeps its project locked after
// the project is closed). The lock file is never written into and never deleted.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "platform/file_info.h"

namespace brim {

inline constexpr std::string_view kProjectLockFileName = ".brimvellion.lock";

// One open handle of the lock file with the lock held. Move-only; dropping it closes the handle.
class ProjectLock {
 public:
  ProjectLock() = default;
  explicit ProjectLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  platform::UniqueFd fd_;
};

Result<ProjectLock> acquire_project_lock(const std::filesystem::path& project_folder);
// A second handle of the same open file (close-on-exec), so the lock stays held while either
// exists.
Result<ProjectLock> retain_project_lock(const ProjectLock& lock);
// Checks an opened lock file: it must be a regular file.
Result<void> inspect_project_lock(int fd);
CoreError project_lock_open_error(int errno_value);

}  // namespace brim
