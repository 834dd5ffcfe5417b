/*
 * Builds multipart/form-data bodies as a list of pieces that alternate between framing text held
 * in memory and files read from disk while sending. The free functions write boundary lines and
 * part headers into a string. MultipartBody appends them to its trailing text piece and places a
 * file piece between a file part's head and its closing CR LF. start() adds the closing line once,
 * rewinds the cursor and opens every file to sum the length. read() then copies the pieces in
 * order, so parts must be added before the first start.
 */
#include "desktop_core/credentials/multipart.h"

#include <algorithm>
#include <cstring>

#include "common/uuid.h"

namespace brim {

std::string new_multipart_boundary() { return "brimvellion-" + new_uuid_v4(); }

std::string clean_multipart_file_name(std::string_view file_name) {
  std::string out(file_name);
  // Replacing rather than escaping keeps the name from closing the quoted filename or starting a
  // new header line; for example a"b followed by a line feed becomes a_b_.
  std::ranges::replace_if(
      out, [](char c) { return c == '"' || c == '\r' || c == '\n'; }, '_');
  return out;
}

void write_multipart_part(std::string& out, std::string_view boundary, std::string_view name,
                          std::string_view content_type, std::string_view value) {
  out.append("--").append(boundary).append("\r\n");
  out.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n");
  out.append("Content-Type: ").append(content_type).append("\r\n\r\n");
  out.append(value).append("\r\n");
}

void write_multipart_file_head(std::string& out, std::string_view boundary, std::string_view name,
                               std::string_view file_name, std::string_view mime_type) {
  out.append("--").append(boundary).append("\r\n");
  out.append("Content-Disposition: form-data; name=\"").append(name);
  out.append("\"; filename=\"").append(clean_multipart_file_name(file_name)).append("\"\r\n");
  out.append("Content-Type: ").append(mime_type).append("\r\n\r\n");
}

std::string multipart_closing_line(std::string_view boundary) {
  return "--" + std::string(boundary) + "--\r\n";
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartBody::content_type() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Consecutive text parts share one string; a new text piece is pushed only when the list is empty
// or ends with a file, so two file pieces are never adjacent.
std::string& MultipartBody::text_tail() {
  if (pieces_.empty() || pieces_.back().file) pieces_.emplace_back();
  return pieces_.back().text;
}

void MultipartBody::add_part(std::string_view name, std::string_view content_type,
                             std::string_view value) {
  write_multipart_part(text_tail(), boundary_, name, content_type, value);
}

void MultipartBody::add_file_part(std::string_view name, std::string_view file_name,
                                  std::string_view mime_type, std::filesystem::path path,
                                  std::uint64_t max_bytes) {
  write_multipart_file_head(text_tail(), boundary_, name, file_name, mime_type);
  pieces_.push_back(Piece{{}, platform::UploadFile(std::move(path), max_bytes)});
  // The CR LF after the file's bytes opens a fresh text piece, which the next part or the closing
  // line then extends.
  text_tail().append("\r\n");
}

MsgResult<std::uint64_t> MultipartBody::start() {
  // closed_ keeps a second start, such as a resent request, from appending the closing line again,
  // while the cursor below is still reset so the body replays from its first byte.
  if (!closed_) {
    text_tail().append(multipart_closing_line(boundary_));
    closed_ = true;
  }
  piece_ = 0;
  offset_ = 0;
  std::uint64_t length = 0;
  for (Piece& piece : pieces_) {
    if (piece.file) {
      // Every file is opened here, so a missing or oversized file fails the start before read
      // hands out any byte.
      MsgResult<std::uint64_t> size = piece.file->open();
      if (!size) return std::unexpected(std::move(size).error());
      length += *size;
    } else {
      length += piece.text.size();
    }
  }
  return length;
}

MsgResult<std::size_t> MultipartBody::read(std::span<char> out) {
  std::size_t written = 0;
  while (written < out.size() && piece_ < pieces_.size()) {
    Piece& piece = pieces_[piece_];
    if (piece.file) {
      MsgResult<std::size_t> n = piece.file->read(out.subspan(written));
      if (!n) return std::unexpected(std::move(n).error());
      // A zero-byte read marks that file's end; the loop moves on to the next piece without
      // advancing written.
      if (*n == 0) {
        ++piece_;
      } else {
        written += *n;
      }
      continue;
    }
    // offset_ remembers a partial copy across calls: a 10-byte text piece read into 4-byte buffers
    // yields 4, then 4, then its last 2 followed by bytes from the next piece.
    const std::size_t n = std::min(out.size() - written, piece.text.size() - offset_);
    std::memcpy(out.data() + written, piece.text.data() + offset_, n);
    written += n;
    offset_ += n;
    if (offset_ == piece.text.size()) {
      ++piece_;
      offset_ = 0;
    }
  }
  // Less than a full buffer comes back only once every piece is spent; zero means the body is
  // finished.
  return written;
}

}  // namespace brim
