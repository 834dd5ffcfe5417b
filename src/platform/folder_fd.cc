/*
 * Lists and deletes folder contents through open descriptors instead of paths. `open_folder_at`
 * opens a folder but refuses a link at the final name. `list_folder` reads names through a fresh
 * descriptor for ".". `remove_tree_at` looks at an entry without following links and unlinks it if
 * it is not a folder. For a folder, it opens it with `open_folder_at`, lists it, recurses into
 * each name relative to that folder's descriptor, then removes the folder itself, keeping the
 * first errno.
 */
#include "platform/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brim::platform {

std::expected<UniqueFd, int> open_folder_at(int dir, const std::filesystem::path& name) {
  if (path_has_nul(name)) return std::unexpected(EINVAL);
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<std::vector<std::string>, int> list_folder(int dir) {
  // A description of its own: reading through `dir` itself would move the offset every other
  // user of `dir` shares.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    // Saved before `close`, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  int err = 0;
  while (true) {
    // `readdir` returns null both at the end and on error; only a cleared errno tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      err = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  if (err != 0) return std::unexpected(err);
  return names;
}

std::expected<void, int> remove_tree_at(int dir, const std::filesystem::path& name) {
  if (path_has_nul(name)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry that is already gone, for example one removed at the same time by someone else,
    // counts as removed.
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // ENOENT here means the entry vanished between the look and the unlink.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
    return {};
  }
  int first_error = 0;
  // If the folder was swapped for a link after `fstatat`, this open fails instead of descending
  // into the link's target.
  auto folder = open_folder_at(dir, name);
  if (!folder) return std::unexpected(folder.error());
  auto names = list_folder(folder->get());
  if (!names) {
    first_error = names.error();
  } else {
    for (const std::string& inner : *names) {
      auto removed = remove_tree_at(folder->get(), inner);
      // Later entries are still tried; only the first failure is reported.
      if (!removed && first_error == 0) first_error = removed.error();
    }
  }
  folder->reset();
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) {
    first_error = errno;
  }
  if (first_error != 0) return std::unexpected(first_error);
  return {};
}

}  // namespace brim::platform
