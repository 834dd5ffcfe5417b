#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/uuid.h"

namespace brim {

namespace {

using Stage = AtomicWriteFailure::Stage;

std::unexpected<AtomicWriteFailure> fail(Stage stage, int err) {
  return std::unexpected(AtomicWriteFailure{stage, os_error_text(err)});
}

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!published_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  void mark_published() { published_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool published_ = false;
};

bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, AtomicWriteFailure> atomic_replace_file(const std::filesystem::path& target,
                                                            std::string_view content,
                                                            const AtomicWriteOptions& options) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = options.temp_name;
  if (name.empty()) {
    auto id = try_new_uuid_v4();
    if (!id) return fail(Stage::kCreate, EIO);
    name = target.filename().string() + "." + *id + ".tmp";
    // A long target name leaves no room for the suffix within the 255-byte name limit.
    if (name.size() > 255) name = "." + *id + ".tmp";
  }
  const std::filesystem::path temp_path = folder / name;

  // Keep the mode of the file being replaced; a new file gets the usual 0666 & ~umask unless the
  // caller chose its mode.
  mode_t mode = 0666;
  bool exact_mode = false;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    exact_mode = true;
  } else if (options.new_file_mode) {
    mode = static_cast<mode_t>(*options.new_file_mode & 07777);
    exact_mode = true;
  }
  if (options.force_mode) {
    mode = static_cast<mode_t>(*options.force_mode & 07777);
    exact_mode = true;
  }

  // Created with the mode (less the umask) already, so it is never wider than asked.
  const int fd =
      ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Stage::kCreate, errno);
  TempFile temp(fd, temp_path);
  if (exact_mode && ::fchmod(fd, mode) != 0) return fail(Stage::kCreate, errno);

  int err = 0;
  if (!write_all(fd, content, err)) return fail(Stage::kWrite, err);
  if (::fsync(fd) != 0) return fail(Stage::kSync, errno);
  if (options.before_rename) {
    if (auto hook = options.before_rename(); !hook) {
      return std::unexpected(AtomicWriteFailure{Stage::kRename, hook.error()});
    }
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail(Stage::kRename, errno);
  temp.mark_published();

  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(Stage::kSyncFolder, errno);
  const int rc = ::fsync(dir_fd);
  const int sync_err = errno;
  ::close(dir_fd);
  // Some file systems refuse fsync on folders; the rename itself has happened.
  if (rc != 0 && sync_err != EINVAL && sync_err != EROFS) return fail(Stage::kSyncFolder, sync_err);
  return {};
}

}  // namespace brim
