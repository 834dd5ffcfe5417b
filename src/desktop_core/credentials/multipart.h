// multipart/form-data bodies for the maker's service, framed by our own code byte for byte.
//
// Framing, with CR LF as line ends and no preamble:
//   --{boundary}
//   Content-Disposition: form-data; name="{name}"[; filename="{cleaned file name}"]
//   Content-Type: {content type}
//   (empty line)
//   {value or file bytes}
//   (CR LF)
// and after the last part "--{boundary}--" and CR LF. Part names are our own fixed words and go
// out unchanged; file names are cleaned of the three characters that would break the framing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/http.h"
#include "platform/upload_file.h"

namespace brim {

// "brimvellion-" followed by a new random UUID (lower case, hyphenated): 48 characters, a
// boundary of its own for every request.
std::string new_multipart_boundary();

// The file name as sent: every double quote, carriage return and line feed becomes "_".
std::string clean_multipart_file_name(std::string_view file_name);

// Appends one text or JSON part.
void write_multipart_part(std::string& out, std::string_view boundary, std::string_view name,
                          std::string_view content_type, std::string_view value);

// Appends everything of a file part that comes before the file's bytes; the file name is cleaned
// here.
void write_multipart_file_head(std::string& out, std::string_view boundary, std::string_view name,
                               std::string_view file_name, std::string_view mime_type);

// "--{boundary}--" and CR LF.
std::string multipart_closing_line(std::string_view boundary);

// A multipart body whose file parts are read from disk while it is sent, each file opened without
// following links, required to be a regular file, and held to the size it had when the body was
// first started (see platform::UploadFile). A file that cannot be read fails the send with the
// file's own error, before any byte goes out when it fails at the start.
//
// Built on one thread, then handed to one transfer.
class MultipartBody final : public platform::HttpBody {
 public:
  MultipartBody() : MultipartBody(new_multipart_boundary()) {}
  explicit MultipartBody(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" and the boundary.
  std::string content_type() const;

  // Parts are added before the body is first started.
  void add_part(std::string_view name, std::string_view content_type, std::string_view value);
  // A file larger than `max_bytes` (inclusive) fails the start with "file is too large".
  void add_file_part(std::string_view name, std::string_view file_name, std::string_view mime_type,
                     std::filesystem::path path,
                     std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

  MsgResult<std::uint64_t> start() override;
  MsgResult<std::size_t> read(std::span<char> out) override;

 private:
  // Framing text, or a file.
  struct Piece {
    std::string text;
    std::optional<platform::UploadFile> file;
  };
  std::string& text_tail();

  std::string boundary_;
  std::vector<Piece> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  bool closed_ = false;  // the closing line was added by the first start
};

}  // namespace brim
