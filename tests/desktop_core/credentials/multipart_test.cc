/*
 * Tests MultipartBody, which builds a multipart/form-data request body from text parts and file
 * parts and streams it through start() and read(). start() returns the total length, and repeated
 * read() calls fill a buffer until they return 0. Calling start() again restarts the stream from
 * the first byte, and it fails if a file part cannot be opened or has changed since the previous
 * send. Boundaries are either given or generated freshly for each body.
 */
#include "desktop_core/credentials/multipart.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using testing::TempDir;
using testing::write_file;

// Drives one complete send: start() for the announced length, then read() into a buffer of `piece`
// bytes until it returns 0. Any error from either call is returned in place of the bytes.
MsgResult<std::string> send_whole(MultipartBody& body, std::size_t piece) {
  MsgResult<std::uint64_t> length = body.start();
  if (!length) return std::unexpected(length.error());
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    MsgResult<std::size_t> n = body.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  // The announced length is compared with the bytes actually produced, because callers send it as
  // Content-Length before streaming.
  EXPECT_EQ(out.size(), *length) << "the length announced is the length sent";
  return out;
}

// The file's bytes contain a line shaped like the boundary, and the expected body shows they are
// sent unchanged inside the file part.
TEST(MultipartTest, FramesPartsByteForByte) {
  TempDir dir;
  write_file(dir / "input.png", std::string("\x89PNG\r\n--b\r\n", 11));
  // A fixed boundary of "b" keeps the expected framing readable.
  MultipartBody body("b");
  body.add_part("model", "text/plain", "m-1");
  // In the filename, the quotes, the CR and the LF each become an underscore, which gives "say
  // _hi___.png"; the field name is sent as it is given.
  body.add_file_part("image[]", "say \"hi\"\r\n.png", "image/png", dir / "input.png");
  body.add_part("references", "application/json", R"([{"field":"reference_0"}])");
  const std::string expected = std::string() +
                               "--b\r\n"
                               "Content-Disposition: form-data; name=\"model\"\r\n"
                               "Content-Type: text/plain\r\n"
                               "\r\n"
                               "m-1\r\n"
                               "--b\r\n"
                               "Content-Disposition: form-data; name=\"image[]\"; "
                               "filename=\"say _hi___.png\"\r\n"
                               "Content-Type: image/png\r\n"
                               "\r\n" +
                               std::string("\x89PNG\r\n--b\r\n", 11) +
                               "\r\n"
                               "--b\r\n"
                               "Content-Disposition: form-data; name=\"references\"\r\n"
                               "Content-Type: application/json\r\n"
                               "\r\n"
                               "[{\"field\":\"reference_0\"}]\r\n"
                               "--b--\r\n";
  // Parts appear in the order they were added, and each one ends with CRLF before the next
  // boundary. The closing boundary adds "--" and a final CRLF.
  EXPECT_EQ(body.content_type(), "multipart/form-data; boundary=b");
  // Sent in pieces of every size, and again from the start, the bytes are the same.
  for (std::size_t piece : {1u, 7u, 64u, 65536u}) {
    // Each piece size restarts the same body object, so this also checks that start() rewinds the
    // text parts and reopens the file.
    SCOPED_TRACE(piece);
    EXPECT_EQ(send_whole(body, piece), expected);
  }
}

// A generated boundary is "brimvellion-" followed by a version-4 UUID: 12 characters plus 36 gives
// 48.
TEST(MultipartTest, EveryBodyHasABoundaryOfItsOwn) {
  const std::regex shape(
      "brimvellion-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const MultipartBody first;
  const MultipartBody second;
  EXPECT_TRUE(std::regex_match(first.boundary(), shape)) << first.boundary();
  EXPECT_EQ(first.boundary().size(), 48u);
  EXPECT_NE(first.boundary(), second.boundary());
}

TEST(MultipartTest, AFileFailureStopsTheBody) {
  TempDir dir;
  write_file(dir / "kept", "kept");
  MultipartBody missing("b");
  missing.add_file_part("image[]", "gone.png", "image/png", dir / "gone");
  // A missing file fails at start(), before any bytes are read, with the system's text for ENOENT.
  EXPECT_EQ(error_of(missing.start()), os_error_text(ENOENT));

  // A file that changed between two sends of one body is not sent again.
  MultipartBody changed("b");
  changed.add_part("model", "text/plain", "m");
  changed.add_file_part("image[]", "kept.png", "image/png", dir / "kept");
  ASSERT_TRUE(send_whole(changed, 1024).has_value());
  write_file(dir / "kept", "kept and more");
  // The first full send succeeded. After the file grows, the next start() refuses with
  // kFileChangedMessage rather than sending different bytes under the same framing.
  EXPECT_EQ(error_of(changed.start()), platform::kFileChangedMessage);
}

}  // namespace
}  // namespace brim
