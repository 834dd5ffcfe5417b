/*
 * Takes the per-folder project lock: a lock file in the project folder, created when absent,
 * opened without following links, checked to be a regular file and held with a non-blocking
 * exclusive flock, which refuses a second process on the same folder. Holds within this process go
 * through ProjectLockTable, keyed by the canonical folder path. A ProjectLock is a move-only
 * handle whose release, on drop or move-assignment, returns its key and kind to the table.
 */
#include "storage/project_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>

#include "storage/project.h"
#include "storage/project_lock_table.h"

namespace brim {

namespace {

constexpr std::string_view kLockLabel = "project lock";

CoreError lock_failed(std::string message) {
  return core_error_formatted(codes::kProjectLockFailed, std::move(message));
}

// A link or folder put in place between the check and the open is refused the same way the
// open handle check refuses it.
std::optional<CoreError> open_refusal(int err) {
  // Any other errno gives nullopt, and the caller words its own message.
  if (err == ELOOP) return lock_failed("project lock must not be a reparse point");
  if (err == EISDIR) return lock_failed("project lock is not a regular file");
  return std::nullopt;
}

}  // namespace

CoreError project_owned_error() {
  return core_error(codes::kProjectOwned,
                    "the project is already open in another Brimvellion process");
}

CoreError project_lock_open_error(int errno_value) {
  return lock_failed(fmt::format("could not open project lock: {}", os_error_text(errno_value)));
}

// Checks the open handle, not the path, so an entry swapped after the path check is still caught.
Result<void> inspect_project_lock(int fd) {
  auto kind = platform::inspect_fd(fd);
  if (!kind) {
    return std::unexpected(lock_failed(
        fmt::format("could not inspect project lock: {}", os_error_text(kind.error()))));
  }
  if (*kind == platform::EntryKind::kLink) {
    return std::unexpected(lock_failed("project lock must not be a reparse point"));
  }
  if (*kind != platform::EntryKind::kRegular) {
    return std::unexpected(lock_failed("project lock is not a regular file"));
  }
  return {};
}

Result<platform::UniqueFd> open_and_lock_project_file(const std::filesystem::path& project_folder) {
  const auto path = project_folder / kProjectLockFileName;
  RETURN_IF_ERROR(inspect_project_entry(path, kLockLabel));
  // The O_EXCL create comes first. On EEXIST the entry is checked again, because it already
  // existed before this call, and is then opened without creating.
  auto fd = platform::open_no_follow(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!fd) {
    if (fd.error() != EEXIST) {
      if (auto refusal = open_refusal(fd.error())) return std::unexpected(*refusal);
      return std::unexpected(
          lock_failed(fmt::format("could not create project lock: {}", os_error_text(fd.error()))));
    }
    RETURN_IF_ERROR(inspect_project_entry(path, kLockLabel));
    fd = platform::open_no_follow(path, O_RDWR);
    if (!fd) {
      if (auto refusal = open_refusal(fd.error())) return std::unexpected(*refusal);
      return std::unexpected(project_lock_open_error(fd.error()));
    }
  }
  RETURN_IF_ERROR(inspect_project_lock(fd->get()));
  // With LOCK_NB, a lock held elsewhere fails at once, and any flock failure is reported as the
  // project being owned. The lock lasts while the returned descriptor stays open.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(project_owned_error());
  return std::move(*fd);
}

Result<ProjectLock> acquire_project_lock(const std::filesystem::path& project_folder,
                                         HoldKind kind) {
  // Another spelling of the folder (a link to it) must find the same entry. A folder that cannot
  // be resolved is tried as given, and the open reports why it fails.
  auto canonical = platform::canonical_path(project_folder);
  return ProjectLockTable::instance().acquire(canonical ? *canonical : project_folder, kind);
}

CoreError project_lock_retain_error(int errno_value) {
  return lock_failed(
      fmt::format("could not retain project lock for generation: {}", os_error_text(errno_value)));
}

Result<ProjectLock> retain_project_lock(const ProjectLock& lock) {
  return ProjectLockTable::instance().retain(lock);
}

// The moved-from handle loses held_, so its destructor releases nothing.
ProjectLock::ProjectLock(ProjectLock&& other) noexcept
    : held_(std::exchange(other.held_, false)),
      key_(std::move(other.key_)),
      kind_(other.kind_),
      table_fd_(std::exchange(other.table_fd_, -1)),
      gate_(std::move(other.gate_)) {}

// The current hold goes back to the table before the other's is taken over. The self check keeps a
// self-move from releasing the very hold it would then keep.
ProjectLock& ProjectLock::operator=(ProjectLock&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
    key_ = std::move(other.key_);
    kind_ = other.kind_;
    table_fd_ = std::exchange(other.table_fd_, -1);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

ProjectLock::~ProjectLock() { release(); }

// Clearing held_ first makes a second call a no-op, as when the destructor runs after an explicit
// release. The table is told with the key and kind the hold was taken with.
void ProjectLock::release() noexcept {
  if (held_) {
    held_ = false;
    table_fd_ = -1;
    gate_.reset();
    ProjectLockTable::instance().release(key_, kind_);
  }
}

}  // namespace brim
