/*
 * Opens a path below an absolute folder without following any link: first with openat2 and its
 * resolve flags, and, where that call is missing or refused, by opening one component at a time
 * with O_NOFOLLOW. Both ways split `relative` into names, refuse "..", and pass the final
 * descriptor through beneath_finish, which clears the O_NONBLOCK that every final open adds unless
 * the caller asked for it. Failures are errno values, with links and escapes from the folder
 * reported as ELOOP.
 */
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace brim::platform {

namespace {

// O_NONBLOCK keeps the open itself from waiting on a FIFO or device, and O_NOFOLLOW refuses a link
// as the last component.
constexpr int kBeneathOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// glibc 2.36 has no wrapper for openat2.
int beneath_openat2(int dir, const char* path, int flags, std::uint64_t resolve) {
  // Zeroing leaves mode at 0 and every other field unset, and `sizeof how` tells the kernel which
  // layout is passed.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// Clears O_NONBLOCK again unless the caller asked for it.
UniqueFd beneath_finish(int fd, int flags) {
  UniqueFd owned(fd);
  // If F_GETFL fails, the descriptor is handed back with O_NONBLOCK still set.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return owned;
}

// The names of `relative`, or nullopt when one of them is "..".
std::optional<std::vector<std::string>> beneath_components(const std::filesystem::path& relative) {
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // Empty names, "." and the root are skipped, so "a//./b" gives {"a", "b"} and "/" gives no
    // names.
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") return std::nullopt;
    names.push_back(name);
  }
  return names;
}

// Opens every component of an absolute `folder` from the root with O_NOFOLLOW.
std::expected<UniqueFd, int> beneath_walk(int start, const std::vector<std::string>& names,
                                          int flags) {
  // A duplicate, so that replacing `current` closes only descriptors made here and `start` stays
  // open.
  UniqueFd current(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const int open_flags =
        last ? flags | kBeneathOpenFlags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(current.get(), names[i].c_str(), open_flags);
    if (fd < 0) {
      // A folder of the path that is a link now (with O_DIRECTORY | O_NOFOLLOW a link answers
      // ENOTDIR or ELOOP) was swapped in.
      if (!last && errno == ENOTDIR) return std::unexpected(ELOOP);
      return std::unexpected(errno);
    }
    // Assigning closes the previous folder's descriptor.
    current = last ? beneath_finish(fd, flags) : UniqueFd(fd);
  }
  return current;
}

std::optional<std::vector<std::string>> beneath_folder_names(const std::filesystem::path& folder) {
  // Dropping the root turns "/srv/data" into {"srv", "data"}.
  if (!folder.is_absolute()) return std::nullopt;
  return beneath_components(folder.relative_path());
}

}  // namespace

std::expected<UniqueFd, int> open_beneath_by_walk(const std::filesystem::path& folder,
                                                  const std::filesystem::path& relative,
                                                  int flags) {
  if (path_has_nul(folder) || path_has_nul(relative)) return std::unexpected(EINVAL);
  const auto folder_names = beneath_folder_names(folder);
  const auto names = beneath_components(relative);
  if (!folder_names || !names) return std::unexpected(EINVAL);
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(errno);
  // A `folder` of "/" uses the root descriptor itself.
  auto dir = folder_names->empty() ? std::expected<UniqueFd, int>(std::move(root))
                                   : beneath_walk(root.get(), *folder_names, O_PATH | O_DIRECTORY);
  // Every component of `folder` is opened with O_DIRECTORY, so any ENOTDIR, even one from a plain
  // file, is answered as ELOOP.
  if (!dir) return std::unexpected(dir.error() == ENOTDIR ? ELOOP : dir.error());
  if (names->empty()) {
    // An empty `relative` opens the folder itself with the caller's flags.
    const int fd = ::openat(dir->get(), ".", flags | kBeneathOpenFlags);
    if (fd < 0) return std::unexpected(errno);
    return beneath_finish(fd, flags);
  }
  return beneath_walk(dir->get(), *names, flags);
}

std::expected<UniqueFd, int> open_beneath(const std::filesystem::path& folder,
                                          const std::filesystem::path& relative, int flags) {
  if (path_has_nul(folder) || path_has_nul(relative)) return std::unexpected(EINVAL);
  const auto names = beneath_components(relative);
  if (!folder.is_absolute() || !names) return std::unexpected(EINVAL);
  // RESOLVE_NO_SYMLINKS is applied to the whole folder path as well as to `relative`.
  constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS;
  const int dir =
      beneath_openat2(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, kNoLinks);
  if (dir < 0) {
    // The walk starts over from the root, checking `folder` again.
    if (errno == ENOSYS || errno == EPERM) return open_beneath_by_walk(folder, relative, flags);
    return std::unexpected(errno);
  }
  UniqueFd folder_fd(dir);
  std::string rest = ".";
  // For example {"a", "b"} gives "./a/b", and no names give ".", resolved against `folder_fd`.
  for (const auto& name : *names) rest += "/" + name;
  const int fd = beneath_openat2(folder_fd.get(), rest.c_str(), flags | kBeneathOpenFlags,
                                 RESOLVE_BENEATH | kNoLinks);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM) return open_beneath_by_walk(folder, relative, flags);
    // Leaving the folder is refused like a link.
    return std::unexpected(errno == EXDEV ? ELOOP : errno);
  }
  return beneath_finish(fd, flags);
}

}  // namespace brim::platform
