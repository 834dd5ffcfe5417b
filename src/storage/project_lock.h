// The ownership lock of a project folder: an exclusive flock on `.brimvellion.lock`.
//
// A process owns a project while it holds the lock. Within this process the holds of one folder
// go through the project lock table (storage/project_lock_table.h): they share one locked open
// file, so Gallery searches can read a project side by side while a second owner is refused.
// A hold made by `retain_project_lock` is a generation hold in the same table entry: it keeps the
// flock alive on its own (a running generation keeps its project locked after the project is
// closed) without excluding anyone in this process. The lock file is never written into and
// never deleted.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/file_info.h"
#include "storage/db/write_gate.h"

namespace brim {

inline constexpr std::string_view kProjectLockFileName = ".brimvellion.lock";

// Why this process holds a project: to read it for a search, to own it (the open project, or
// an import batch into a registered project that is not open), or to finish a running generation
// (only `retain_project_lock` makes these).
enum class HoldKind { kSearch, kOwner, kGeneration };

// One hold of a project's lock, counted in the lock table. Move-only; dropping it ends the hold
// (the last hold of a folder closes the table's descriptor and drops the folder's write gate).
class ProjectLock {
 public:
  ProjectLock() = default;
  ProjectLock(ProjectLock&& other) noexcept;
  ProjectLock& operator=(ProjectLock&& other) noexcept;
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock();

  // The folder's one locked descriptor (shared by all its holds); valid while this hold lives.
  int fd() const { return table_fd_; }
  explicit operator bool() const { return held_; }
  HoldKind kind() const { return kind_; }
  // The folder's write gate, which every connection opened under this hold attaches.
  const std::shared_ptr<LineageWriteGate>& write_gate() const { return gate_; }

 private:
  friend class ProjectLockTable;
  void release() noexcept;

  bool held_ = false;  // a hold counted in the table under `key_`
  std::string key_;
  HoldKind kind_ = HoldKind::kOwner;
  int table_fd_ = -1;
  std::shared_ptr<LineageWriteGate> gate_;
};

// Takes a hold of the folder's lock for `kind`, by the rules of the project lock table.
// Refusals: `project_owned` "the project is already open in another Brimvellion process" when
// another process holds the lock, or when this one holds it in a way that excludes `kind`.
Result<ProjectLock> acquire_project_lock(const std::filesystem::path& project_folder,
                                         HoldKind kind);
// A generation hold of the same folder: the table counts it beside `lock` (no new descriptor),
// so the lock stays held while either exists. It excludes no other hold of this process.
// Failure: `project_lock_failed` "could not retain project lock for generation: {}" when `lock`
// holds nothing.
Result<ProjectLock> retain_project_lock(const ProjectLock& lock);
// Checks an opened lock file: it must be a regular file.
Result<void> inspect_project_lock(int fd);
CoreError project_lock_open_error(int errno_value);
CoreError project_owned_error();
// `project_lock_failed` "could not retain project lock for generation: {}".
CoreError project_lock_retain_error(int errno_value);
// Opens the folder's lock file and flocks it, outside the table.
Result<platform::UniqueFd> open_and_lock_project_file(const std::filesystem::path& project_folder);

}  // namespace brim
