#include "platform/rename.h"

#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brim::platform {

std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  if (path_has_nul(from) || path_has_nul(to)) return std::unexpected(EINVAL);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // EINVAL also comes from a file system that does not know the flag, ENOSYS from a kernel
  // without renameat2.
  if (err == EINVAL || err == ENOSYS) return rename_no_replace_fallback(from, to);
  return std::unexpected(err);
}

std::expected<void, int> rename_no_replace_fallback(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (path_has_nul(from) || path_has_nul(to)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(errno);
  // A folder cannot be hard-linked, and a link or special file is not what callers move here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // link() never replaces an existing entry: this is where EEXIST comes from.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    // Leave things as they were: one name, the old one.
    ::unlink(to.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace brim::platform
