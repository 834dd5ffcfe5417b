// The process-wide table of project locks.
//
// One entry per canonical project folder that this process holds: one flocked descriptor of the
// folder's lock file, its holds counted by kind, and the folder's lineage write gate. What an
// arriving hold gets:
//
//   arriving \ held here   nothing          searches and generations only   an owner
//   search                 open + flock     join                            project_owned
//   owner                  open + flock     join                            project_owned
//   generation             -                join                            join
//
// (open + flock fails with project_owned when another process holds the lock.) A generation
// hold only comes from `retain`, beside a hold of the same folder, and excludes nothing: the
// project reopened while its generations run, a search reading it and an import batch into it
// all join, and the shared gate orders their writes. A joining hold shares the entry's
// descriptor and gate. When the last hold of any kind ends, the descriptor is closed and the
// entry dropped with its gate; a later hold gets a fresh entry and a fresh gate.
//
// Lock order: project-creation lock, core state lock, then the table's mutex. The mutex is a
// leaf: it is never held across a call out of the table.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/project_lock.h"

namespace brim {

class ProjectLockTable {
 public:
  // The one table of this process.
  static ProjectLockTable& instance();

  // A search or owner hold (a generation hold is refused: only `retain` makes one).
  Result<ProjectLock> acquire(const std::filesystem::path& canonical_folder, HoldKind kind);
  // A generation hold in the entry of `held`'s folder.
  Result<ProjectLock> retain(const ProjectLock& held);

  // Holds of a folder right now, by kind; for tests and diagnostics.
  struct Counts {
    std::size_t searches = 0;
    std::size_t owners = 0;
    std::size_t generations = 0;

    bool none() const { return searches == 0 && owners == 0 && generations == 0; }
    std::size_t& of(HoldKind kind) {
      return kind == HoldKind::kSearch ? searches
                                       : (kind == HoldKind::kOwner ? owners : generations);
    }
  };
  Counts counts(const std::filesystem::path& canonical_folder) const;

 private:
  friend class ProjectLock;
  struct Entry {
    platform::UniqueFd fd;
    Counts holds;
    std::shared_ptr<LineageWriteGate> gate;
  };
  void release(const std::string& key, HoldKind kind) noexcept;
  static ProjectLock hold_of(const std::string& key, HoldKind kind, Entry& entry);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace brim
