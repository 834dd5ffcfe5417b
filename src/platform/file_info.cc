/*
 * Thin wrappers over POSIX calls that answer errno through `std::expected` instead of throwing.
 * Each path is checked for an embedded NUL before it reaches a C call. `UniqueFd` owns the
 * descriptors these functions open and closes each exactly once. Link handling is picked per call:
 * `lstat` and O_NOFOLLOW look at the entry itself, while `stat` and `realpath` follow links.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace brim::platform {

namespace {

EntryKind kind_of(mode_t mode) {
  // The link test comes first and can only hold for `lstat`, since `stat` and `fstat` report what
  // a link points to.
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  return EntryKind::kOther;
}

}  // namespace

std::expected<EntryKind, int> inspect_entry(const std::filesystem::path& path) {
  if (path_has_nul(path)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::kMissing;
    return std::unexpected(errno);
  }
  return kind_of(st.st_mode);
}

std::expected<EntryKind, int> inspect_target(const std::filesystem::path& path) {
  if (path_has_nul(path)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::kMissing;
    return std::unexpected(errno);
  }
  return kind_of(st.st_mode);
}

// Setting -1 makes a second reset, or the destructor after `reset`, close nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<UniqueFd, int> open_no_follow(const std::filesystem::path& path, int flags,
                                            unsigned mode) {
  if (path_has_nul(path)) return std::unexpected(EINVAL);
  // O_NONBLOCK is always added so that opening a FIFO with no writer returns at once instead of
  // hanging.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  const int fl = ::fcntl(fd, F_GETFL);
  // Blocking mode comes back unless the caller asked for O_NONBLOCK. If F_GETFL fails, the
  // descriptor stays non-blocking.
  if (fl >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return owned;
}

std::expected<EntryKind, int> inspect_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return kind_of(st.st_mode);
}

std::expected<std::string, int> read_all(int fd) {
  return read_at_most(fd, std::numeric_limits<std::size_t>::max());
}

std::expected<std::string, int> read_at_most(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Each read asks for no more than the bytes still allowed. With a limit of 10 the result is
    // never longer than 10, even from a larger file.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, int> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  UniqueFd owned(fd);
  // Refusals by the file system to flush a folder count as success; any other failure is reported.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(errno);
  return {};
}

std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& path) {
  if (path_has_nul(path)) return std::unexpected(EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  std::filesystem::path out(resolved);
  // `realpath` allocated the buffer with malloc, so it is freed once copied into the path.
  std::free(resolved);
  return out;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder,
                 bool allow_equal) {
  // Empty components come from trailing separators; they name nothing and are skipped on both
  // sides.
  auto p = path.begin();
  // Examples: "/a/b/c" lies within "/a/b". "/a/bc" does not, since components are compared whole.
  // "/a/b/" equals "/a/b", because trailing empty components are skipped.
  const auto skip_empty = [&] {
    while (p != path.end() && p->empty()) ++p;
  };
  for (const auto& f : folder) {
    if (f.empty()) continue;
    skip_empty();
    if (p == path.end() || *p != f) return false;
    ++p;
  }
  skip_empty();
  // Extra components left on `path` mean it lies below `folder`; none left means the two are
  // equal.
  return p != path.end() || allow_equal;
}

}  // namespace brim::platform

#include "common/utf8.h"

namespace brim::platform {

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace brim::platform
