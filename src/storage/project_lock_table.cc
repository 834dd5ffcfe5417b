#include "storage/project_lock_table.h"

#include <cerrno>
#include <new>

namespace brim {

ProjectLockTable& ProjectLockTable::instance() {
  // Never destroyed: holds may end during the process's own exit, after static destructors ran.
  static auto* table = new ProjectLockTable();
  return *table;
}

// Counts one more hold of `kind` in the entry; called under the mutex. Nothing here allocates
// but the key's copy, made before the count changes.
ProjectLock ProjectLockTable::hold_of(const std::string& key, HoldKind kind, Entry& entry) {
  ProjectLock hold;
  hold.key_ = key;
  hold.kind_ = kind;
  hold.table_fd_ = entry.fd.get();
  hold.gate_ = entry.gate;
  hold.held_ = true;
  entry.holds.of(kind) += 1;
  return hold;
}

Result<ProjectLock> ProjectLockTable::acquire(const std::filesystem::path& canonical_folder,
                                              HoldKind kind) {
  if (kind == HoldKind::kGeneration) return std::unexpected(project_lock_retain_error(EINVAL));
  try {
    std::lock_guard lock(mutex_);
    const std::string& key = canonical_folder.native();
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      // Opening under the mutex keeps two first holds of one folder from both opening the file,
      // where the second flock would refuse the first as if it were another process.
      ASSIGN_OR_RETURN(platform::UniqueFd fd, open_and_lock_project_file(canonical_folder));
      it = entries_.emplace(key, Entry{std::move(fd), Counts{}, make_lineage_write_gate()}).first;
    } else if (it->second.holds.owners > 0) {
      // An owner excludes every other search or owner: the owner's connection is the only way
      // into an owned project. Generation holds exclude nothing.
      return std::unexpected(project_owned_error());
    }
    return hold_of(key, kind, it->second);
  } catch (const std::bad_alloc&) {
    // A hold that was never counted is not released; a new entry without holds is dropped.
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(canonical_folder.native());
        it != entries_.end() && it->second.holds.none()) {
      entries_.erase(it);
    }
    return std::unexpected(out_of_memory_error());
  }
}

Result<ProjectLock> ProjectLockTable::retain(const ProjectLock& held) {
  try {
    std::lock_guard lock(mutex_);
    auto it = held.held_ ? entries_.find(held.key_) : entries_.end();
    // A hold that lives keeps its entry; without one there is no lock to retain.
    if (it == entries_.end()) return std::unexpected(project_lock_retain_error(EBADF));
    return hold_of(held.key_, HoldKind::kGeneration, it->second);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_error());
  }
}

ProjectLockTable::Counts ProjectLockTable::counts(
    const std::filesystem::path& canonical_folder) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(canonical_folder.native());
  return it == entries_.end() ? Counts{} : it->second.holds;
}

void ProjectLockTable::release(const std::string& key, HoldKind kind) noexcept {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::size_t& count = it->second.holds.of(kind);
  if (count > 0) --count;
  // The descriptor closes here, under the mutex, so a new first hold cannot open the file while
  // this one still holds the flock.
  if (it->second.holds.none()) entries_.erase(it);
}

}  // namespace brim
