// The ownership lock of a project folder: an exclusive flock on `.brimvellion.lock`.
//
// A process owns a project while it holds the lock. Within this process the holds of one folder
// go through the project lock table (storage/project_lock_table.h): they share one locked open
// file, so Gallery searches can read a project side by side while a second owner is refused.
// Every duplicate made by `retain_project_lock` keeps the flock alive on its own (a running
// generation keeps its project locked after the project is closed). The lock file is never
// written into and never deleted.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/file_info.h"
#include "storage/db/write_gate.h"

namespace brim {

inline constexpr std::string_view kProjectLockFileName = ".brimvellion.lock";

// Why this process holds a project: to read it for a search, or to own it (the open project, or
// an import batch into a registered project that is not open).
enum class HoldKind { kSearch, kOwner };

// One hold of a project's lock: either a hold counted in the lock table, or a retained
// duplicate of the locked file. Move-only; dropping it ends the hold (the last hold of a folder
// closes the table's descriptor and drops the folder's write gate).
class ProjectLock {
 public:
  ProjectLock() = default;
  // A retained duplicate that owns its descriptor outright.
  explicit ProjectLock(platform::UniqueFd fd) : own_fd_(std::move(fd)) {}
  ProjectLock(ProjectLock&& other) noexcept;
  ProjectLock& operator=(ProjectLock&& other) noexcept;
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock();

  // The locked descriptor; valid while this hold lives.
  int fd() const { return own_fd_ ? own_fd_.get() : table_fd_; }
  explicit operator bool() const { return held_ || static_cast<bool>(own_fd_); }
  // The folder's write gate, which every connection opened under this hold attaches; null for a
  // retained duplicate.
  const std::shared_ptr<LineageWriteGate>& write_gate() const { return gate_; }

 private:
  friend class ProjectLockTable;
  void release() noexcept;

  bool held_ = false;  // a hold counted in the table under `key_`
  std::string key_;
  HoldKind kind_ = HoldKind::kOwner;
  int table_fd_ = -1;
  std::shared_ptr<LineageWriteGate> gate_;
  platform::UniqueFd own_fd_;
};

// Takes a hold of the folder's lock for `kind`, by the rules of the project lock table.
// Refusals: `project_owned` "the project is already open in another Brimvellion process" when
// another process holds the lock, or when this one holds it in a way that excludes `kind`.
Result<ProjectLock> acquire_project_lock(const std::filesystem::path& project_folder,
                                         HoldKind kind);
// A second handle of the same open file (close-on-exec), so the lock stays held while either
// exists.
Result<ProjectLock> retain_project_lock(const ProjectLock& lock);
// Checks an opened lock file: it must be a regular file.
Result<void> inspect_project_lock(int fd);
CoreError project_lock_open_error(int errno_value);
CoreError project_owned_error();
// Opens the folder's lock file and flocks it, outside the table.
Result<platform::UniqueFd> open_and_lock_project_file(const std::filesystem::path& project_folder);

}  // namespace brim
