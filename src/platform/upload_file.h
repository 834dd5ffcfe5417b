// A regular file sent as part of a request body, read from disk while it is sent.
//
// It is opened without following links and without waiting on a FIFO, and must be a regular file.
// Its size is fixed when it is first opened; a file that then ends early or has another size
// fails the send instead of going out half old and half new. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "platform/file_info.h"

namespace brim::platform {

inline constexpr std::string_view kFileChangedMessage = "file changed while it was sent";
inline constexpr std::string_view kNotRegularFileMessage = "not a regular file";
inline constexpr std::string_view kFileTooLargeMessage = "file is too large";

class UploadFile {
 public:
  // `max_size`: the largest size sent, inclusive.
  explicit UploadFile(std::filesystem::path path,
                      std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max())
      : path_(std::move(path)), max_size_(max_size) {}

  // Opens the file (again) to be read from its first byte and answers its size. Failures: the
  // system's text (`os_error_text`), kNotRegularFileMessage, kFileTooLargeMessage when it is
  // larger than the maximum, or kFileChangedMessage when the size differs from the one fixed by
  // the first open.
  MsgResult<std::uint64_t> open();

  // Fills the front of `out` with the next bytes, never past the fixed size; 0 at the end. The
  // size is checked again with every piece. Failures: the system's text, or kFileChangedMessage.
  MsgResult<std::size_t> read(std::span<char> out);

  const std::filesystem::path& path() const { return path_; }

 private:
  MsgResult<void> check_size_unchanged() const;

  std::filesystem::path path_;
  std::uint64_t max_size_;
  UniqueFd fd_;
  std::optional<std::uint64_t> size_;
  std::uint64_t offset_ = 0;
};

}  // namespace brim::platform
