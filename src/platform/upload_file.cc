/*
 * Reads a regular file for an upload while enforcing one size for its whole life. `open` resolves
 * the path without following links, checks that the entry is a regular file within `max_size_`,
 * and fixes `size_` on the first success; any later `open` must find that same size. `read` stops
 * at the fixed size and checks the size again after each piece, so a file that shrinks or grows
 * fails the send.
 */
#include "platform/upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brim::platform {

MsgResult<std::uint64_t> UploadFile::open() {
  // The old descriptor and offset are dropped first, so a failed reopen leaves no open file and
  // `read` then answers EBADF.
  fd_.reset();
  offset_ = 0;
  std::expected<UniqueFd, int> fd = open_no_follow(path_, O_RDONLY);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFileMessage));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_size_) return std::unexpected(std::string(kFileTooLargeMessage));
  // `size_` is only set by a successful open, so a first open that failed (too large, say) fixes
  // nothing and a retry is judged afresh.
  if (size_ && *size_ != size) return std::unexpected(std::string(kFileChangedMessage));
  size_ = size;
  fd_ = std::move(*fd);
  return size;
}

MsgResult<void> UploadFile::check_size_unchanged() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // Only reached from `read`, after `size_` was checked to hold a value.
  if (static_cast<std::uint64_t>(st.st_size) != *size_) {
    return std::unexpected(std::string(kFileChangedMessage));
  }
  return {};
}

MsgResult<std::size_t> UploadFile::read(std::span<char> out) {
  if (!fd_ || !size_) return std::unexpected(os_error_text(EBADF));
  const std::uint64_t left = *size_ - offset_;
  // Example: fixed size 10, offset 8 and a 4096-byte span give want = 2.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
  // Also answers 0 for an empty span before the end, without reading.
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_.get(), out.data(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(os_error_text(errno));
  // The fixed size says bytes remain, so end of file here means the file shrank.
  if (n == 0) return std::unexpected(std::string(kFileChangedMessage));  // shorter than fixed
  offset_ += static_cast<std::uint64_t>(n);
  // Checked with every piece, before it is handed over: a change is noticed as soon as it
  // happens, and a file that grew never completes a body.
  if (auto same = check_size_unchanged(); !same) return std::unexpected(std::move(same).error());
  return static_cast<std::size_t>(n);
}

}  // namespace brim::platform
