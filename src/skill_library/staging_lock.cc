#include "skill_library/staging_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/uuid.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

// New names tried when a lock file could not be had under one.
constexpr int kStagingLockAttempts = 4;

}  // namespace

bool still_named(int dir, const fs::path& name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::optional<StagingLock> StagingLock::create(const fs::path& staging) {
  for (int attempt = 0; attempt < kStagingLockAttempts; ++attempt) {
    auto uuid = try_new_uuid_v4();
    if (!uuid) return std::nullopt;
    const std::string name = std::string(kStagingInstallPrefix) + *uuid;
    fs::path lock_file = staging / (name + std::string(kStagingLockSuffix));
    auto fd = platform::open_no_follow(lock_file, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) {
      if (fd.error() == EEXIST) continue;
      return std::nullopt;
    }
    // A sweep that found the file alone before it was locked may hold it, or may have removed it
    // already; it is then no lock of ours, and another name is tried.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      // No locks on this file system: an install there could not be told from a dead one.
      ::unlink(lock_file.c_str());
      return std::nullopt;
    }
    if (!still_named(AT_FDCWD, lock_file, fd->get())) continue;
    return StagingLock(std::move(*fd), staging / name, std::move(lock_file));
  }
  return std::nullopt;
}

StagingLock& StagingLock::operator=(StagingLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    folder_ = std::move(other.folder_);
    lock_file_ = std::move(other.lock_file_);
  }
  return *this;
}

void StagingLock::release() {
  if (!fd_) return;
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0 && errno == ENOENT &&
      still_named(AT_FDCWD, lock_file_, fd_.get())) {
    ::unlink(lock_file_.c_str());
  }
  fd_.reset();
}

bool is_staging_lock_name(std::string_view name) {
  return name.size() > kStagingInstallPrefix.size() + kStagingLockSuffix.size() &&
         name.starts_with(kStagingInstallPrefix) && name.ends_with(kStagingLockSuffix);
}

StagingLockProbe probe_staging_lock(int staging, const std::string& name) {
  using State = StagingLockProbe::State;
  StagingLockProbe probe;
  struct stat st {};
  if (::fstatat(staging, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name too long for the suffix can have no lock file; anything else that cannot be looked
    // at is left as it is.
    if (errno != ENOENT && errno != ENAMETOOLONG) probe.state = State::kHeld;
    return probe;
  }
  // Only a regular file is opened: opening a device may do something.
  if (!S_ISREG(st.st_mode)) {
    probe.state = State::kNotALock;
    return probe;
  }
  const int fd = ::openat(staging, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) probe.state = errno == ELOOP ? State::kNotALock : State::kHeld;
    return probe;
  }
  probe.fd = platform::UniqueFd(fd);
  auto kind = platform::inspect_fd(fd);
  if (!kind || *kind != platform::EntryKind::kRegular) {
    probe.fd.reset();
    probe.state = State::kNotALock;
    return probe;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(staging, name, fd)) {
    probe.fd.reset();
    probe.state = State::kHeld;
    return probe;
  }
  probe.state = State::kLocked;
  return probe;
}

}  // namespace brim
