// Inspection and opening of file-system entries without following links.
//
// A path with a NUL byte names no entry: every operation here refuses it with EINVAL.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include "common/error.h"

namespace brim::platform {

enum class EntryKind { kMissing, kLink, kDirectory, kRegular, kOther };

// A path with a NUL byte names nothing: the C calls would act on the part before the NUL.
inline bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// The kind of the entry itself (lstat). Missing means ENOENT or ENOTDIR (the entry or one of its
// parent folders is gone). Any other failure answers its errno.
std::expected<EntryKind, int> inspect_entry(const std::filesystem::path& path);

// The same, following links (stat).
std::expected<EntryKind, int> inspect_target(const std::filesystem::path& path);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Opens `path` itself, never through a link (O_NOFOLLOW), without blocking on a FIFO or device
// (O_NONBLOCK, cleared once open), close-on-exec. Answers errno; a link gives ELOOP.
std::expected<UniqueFd, int> open_no_follow(const std::filesystem::path& path, int flags,
                                            unsigned mode = 0666);

// The kind of an open file (fstat).
std::expected<EntryKind, int> inspect_fd(int fd);

// Reads the whole of an open file. Answers errno.
std::expected<std::string, int> read_all(int fd);

// Reads until the end of the file or until `limit` bytes are read, whichever comes first.
// To tell a file that is too large, pass the largest size allowed plus one and compare the
// length. Answers errno.
std::expected<std::string, int> read_at_most(int fd, std::size_t limit);

// Flushes a folder's entries (names made, renamed or removed in it) to disk. Some file systems
// refuse to flush a folder (EINVAL, EROFS); that counts as done, since what was asked of the folder
// has happened all the same.
std::expected<void, int> sync_folder(const std::filesystem::path& folder);

// Canonical path (realpath): the entry must exist; links are resolved. Answers errno.
std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& path);

// True when `path` lies inside `folder` (component by component), or equals it when
// `allow_equal` is set. Both should be canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder,
                 bool allow_equal);

}  // namespace brim::platform

namespace brim::platform {

// A path as text for people and for JSON: the bytes as UTF-8, invalid sequences as U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace brim::platform
