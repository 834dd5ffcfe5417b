#include "platform/rename.h"

#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brim::platform {

namespace {

std::expected<void, int> fallback_at(int from_dir, const std::filesystem::path& from, int to_dir,
                                     const std::filesystem::path& to) {
  struct stat st {};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  // A folder cannot be hard-linked, and a link or special file is not what callers move here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // link() never replaces an existing entry: this is where EEXIST comes from.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return std::unexpected(errno);
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    const int err = errno;
    // Leave things as they were: one name, the old one.
    ::unlinkat(to_dir, to.c_str(), 0);
    return std::unexpected(err);
  }
  return {};
}

}  // namespace

std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from, AT_FDCWD, to);
}

std::expected<void, int> rename_no_replace_at(int from_dir, const std::filesystem::path& from,
                                              int to_dir, const std::filesystem::path& to) {
  if (path_has_nul(from) || path_has_nul(to)) return std::unexpected(EINVAL);
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // EINVAL also comes from a file system that does not know the flag, ENOSYS from a kernel
  // without renameat2.
  if (err == EINVAL || err == ENOSYS) return fallback_at(from_dir, from, to_dir, to);
  return std::unexpected(err);
}

std::expected<void, int> rename_no_replace_fallback(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (path_has_nul(from) || path_has_nul(to)) return std::unexpected(EINVAL);
  return fallback_at(AT_FDCWD, from, AT_FDCWD, to);
}

}  // namespace brim::platform
