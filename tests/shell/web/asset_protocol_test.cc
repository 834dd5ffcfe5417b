// The asset protocol's answers: which files it gives out, and the byte ranges that let video
// and audio seek.
#include "shell/web/asset_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>  // RENAME_EXCHANGE
#include <map>
#include <thread>

#include "platform/file_info.h"
#include "shell/web/percent_decode.h"
#include "support/temp_dir.h"

namespace brim::shell {
namespace {

using Kind = ByteRangeAnswer::Kind;

// Each row gives an optional Range header and a file size, and expects one of three answers: the
// whole file, a partial range with inclusive first and last byte, or unsatisfiable. For example,
// "bytes=-10" on 100 bytes means the last ten bytes, so first = 100 - 10 = 90 and last = 99, and
// "bytes=90-500" has its last byte cut to size - 1 = 99. A header that cannot be read as one byte
// range gets the whole file, not an error. A first byte at or past the end, which covers every
// range on an empty file, is unsatisfiable.
TEST(ByteRange, ReadsSingleRangesAgainstTheFileSize) {
  struct Case {
    const char* name;
    std::optional<std::string_view> header;
    std::uint64_t size;
    ByteRangeAnswer expected;
  };
  const Case cases[] = {
      {"no header", std::nullopt, 100, {Kind::kWhole, 0, 0}},
      {"first and last", "bytes=10-19", 100, {Kind::kPartial, 10, 19}},
      {"open end", "bytes=90-", 100, {Kind::kPartial, 90, 99}},
      {"last past the end is cut", "bytes=90-500", 100, {Kind::kPartial, 90, 99}},
      {"suffix", "bytes=-10", 100, {Kind::kPartial, 90, 99}},
      {"suffix longer than the file", "bytes=-500", 100, {Kind::kPartial, 0, 99}},
      {"one byte", "bytes=0-0", 100, {Kind::kPartial, 0, 0}},
      {"unit in capitals, blanks", " Bytes = 5 - 6 ", 100, {Kind::kPartial, 5, 6}},
      {"first at the end", "bytes=100-", 100, {Kind::kUnsatisfiable, 0, 0}},
      {"empty file", "bytes=0-", 0, {Kind::kUnsatisfiable, 0, 0}},
      {"zero suffix", "bytes=-0", 100, {Kind::kUnsatisfiable, 0, 0}},
      {"several ranges: whole file", "bytes=0-1,5-6", 100, {Kind::kWhole, 0, 0}},
      {"last before first: ignored", "bytes=20-10", 100, {Kind::kWhole, 0, 0}},
      {"another unit", "items=0-1", 100, {Kind::kWhole, 0, 0}},
      {"not a number", "bytes=a-b", 100, {Kind::kWhole, 0, 0}},
      {"negative first", "bytes=--5", 100, {Kind::kWhole, 0, 0}},
      {"too large", "bytes=99999999999999999999-", 100, {Kind::kWhole, 0, 0}},
      {"no dash", "bytes=5", 100, {Kind::kWhole, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_byte_range(c.header, c.size), c.expected) << c.name;
  }
}

// A path comes back only for the brimasset scheme with host localhost. The path part is
// percent-decoded and must be absolute, and the query and fragment are dropped. A decoded NUL
// byte, a relative result or an empty path gives nullopt, while a byte such as %FF passes through
// unchanged.
TEST(AssetUrl, NamesAnAbsolutePathOfOurHostOnly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"brimasset://localhost/%2Fhome%2Fme%2Fa%20b.png", "/home/me/a b.png"},
      {"brimasset://localhost//plain/path.png", "/plain/path.png"},
      {"brimasset://localhost/%2Fx%2Fy.mp4?t=1#frag", "/x/y.mp4"},
      {"brimasset://localhost/%2Fbytes%FF.bin", "/bytes\xff.bin"},
      {"brimasset://localhost/relative.png", std::nullopt},
      {"brimasset://localhost/%2Fa%00b", std::nullopt},
      {"brimasset://elsewhere/%2Fetc%2Fpasswd", std::nullopt},
      {"brimapp://localhost/%2Fetc%2Fpasswd", std::nullopt},
      {"brimasset://localhost/", std::nullopt},
  };
  for (const auto& [url, path] : cases) {
    EXPECT_EQ(asset_url_path(url), path) << url;
  }
}

// Builds a URL that asset_url_path decodes back to path. Every byte except ASCII letters, digits,
// '.', '-' and '_' is escaped, each '/' included, so "/a b" becomes "%2Fa%20b". Iterating as
// unsigned char keeps bytes above 127 valid arguments for isalnum.
std::string url_for(const std::filesystem::path& path) {
  std::string url = "brimasset://localhost/";
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      url.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      url += '%';
      // The high nibble comes first, then the low one: '/' is 0x2F, which gives '2' and then 'F'.
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// Reads exactly the slice the response describes, length bytes from offset, through pread on the
// response's own descriptor, so no second path lookup is made. A failed read (negative n) gives an
// empty string, and a short read trims the buffer, so the zero padding never takes part in a
// comparison.
std::string read_range(const AssetResponse& response) {
  std::string out(response.length, '\0');
  const auto n =
      ::pread(response.file.get(), out.data(), out.size(), static_cast<off_t>(response.offset));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Copies the header pairs into a map so tests can look names up with at() and count(). If a name
// repeated, the map's range constructor would keep only the first pair.
std::map<std::string, std::string> headers_of(const AssetResponse& response) {
  return {response.headers.begin(), response.headers.end()};
}

// Fixture: project/assets/clip.mp4 holds 20 bytes, and secret.txt sits beside project, outside the
// one tree the scope allows.
class AssetRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves any links in the temporary directory's own path, so paths built from
    // assets_ already match what resolving them on disk gives.
    assets_ = std::filesystem::canonical(dir_.path()) / "project/assets";
    testing::write_file(assets_ / "clip.mp4", "0123456789abcdefghij");
    testing::write_file(dir_.path() / "secret.txt", "outside");
    scope_.allow_recursive(assets_);
  }

  testing::TempDir dir_;
  std::filesystem::path assets_;
  platform::AssetScope scope_;
};

// With no Range header the answer is 200 with all 20 bytes. Accept-Ranges advertises byte seeking,
// Content-Length is the full size, and there is no Content-Range.
TEST_F(AssetRequest, GivesAWholeFileInTheScope) {
  const auto response = answer_asset_request(scope_, url_for(assets_ / "clip.mp4"), std::nullopt);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.content_type, "video/mp4");
  EXPECT_EQ(read_range(response), "0123456789abcdefghij");
  const auto headers = headers_of(response);
  EXPECT_EQ(headers.at("Accept-Ranges"), "bytes");
  EXPECT_EQ(headers.at("Content-Length"), "20");
  EXPECT_EQ(headers.count("Content-Range"), 0u);
}

// The range is inclusive, so bytes=10-14 spans 14 - 10 + 1 = 5 bytes, 'a' through 'e'.
// Content-Range states first-last/size.
TEST_F(AssetRequest, AnswersARangeWith206) {
  const auto response =
      answer_asset_request(scope_, url_for(assets_ / "clip.mp4"), std::string_view("bytes=10-14"));
  ASSERT_EQ(response.status, 206) << response.body;
  EXPECT_EQ(read_range(response), "abcde");
  const auto headers = headers_of(response);
  EXPECT_EQ(headers.at("Content-Range"), "bytes 10-14/20");
  EXPECT_EQ(headers.at("Content-Length"), "5");

  const auto past =
      answer_asset_request(scope_, url_for(assets_ / "clip.mp4"), std::string_view("bytes=20-"));
  EXPECT_EQ(past.status, 416);
  EXPECT_FALSE(past.file);
  EXPECT_EQ(headers_of(past).at("Content-Range"), "bytes */20");
}

// No refusal carries an open file. The status tells the cases apart: 403 for a path outside the
// scope, 404 for one inside that is not a regular file, and 400 when the URL names no absolute
// path.
TEST_F(AssetRequest, RefusesWhatTheScopeDoesNotHold) {
  // The link lies lexically inside assets, but its target is secret.txt outside, so the resolved
  // path decides and the test expects 403.
  std::filesystem::create_symlink(dir_.path() / "secret.txt", assets_ / "link.txt");
  std::filesystem::create_directories(assets_ / "folder");
  struct Case {
    const char* name;
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"a file outside", url_for(dir_.path() / "secret.txt"), 403},
      {"dot segments out of the folder", url_for(assets_ / ".." / ".." / "secret.txt"), 403},
      {"a link inside that points outside", url_for(assets_ / "link.txt"), 403},
      {"a missing file", url_for(assets_ / "missing.png"), 404},
      // Where no canonical form exists, the lexical one decides: outside is refused whether
      // the file exists or not, so the answer tells nothing about the disk.
      {"a missing file outside", url_for(assets_.parent_path().parent_path() / "gone.txt"), 403},
      {"a missing folder's dot segments out", url_for(assets_ / "no" / ".." / ".." / "x.txt"), 403},
      {"a missing folder's dot segments back in", url_for(assets_ / "no" / ".." / "x.png"), 404},
      {"a folder", url_for(assets_ / "folder"), 404},
      {"a relative path", "brimasset://localhost/clip.mp4", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = answer_asset_request(scope_, c.url, std::nullopt);
    EXPECT_EQ(response.status, c.status);
    EXPECT_FALSE(response.file);
  }
}

// A folder inside assets swapped again and again with a link to a folder outside: whatever the
// moment of the swap, the answer is the inside file or a refusal, never the outside one.
TEST_F(AssetRequest, AFolderSwappedForALinkNeverServesTheFileOutside) {
  testing::write_file(assets_ / "shots/frame.png", "inside");
  testing::write_file(dir_.path() / "elsewhere/frame.png", "outside");
  // "swap" starts as a link to a folder outside. RENAME_EXCHANGE trades the two directory entries
  // atomically, so "shots" is by turns the real folder and the link, and both hold a frame.png.
  std::filesystem::create_symlink(dir_.path() / "elsewhere", assets_ / "swap");
  const std::string url = url_for(assets_ / "shots/frame.png");

  std::atomic<bool> stop{false};
  // Runs the exchange in a loop until stop is set. The return value is ignored, so an exchange
  // that fails just leaves the current state in place.
  std::thread swapper([&] {
    const auto a = assets_ / "shots";
    const auto b = assets_ / "swap";
    while (!stop.load()) {
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  });
  std::map<int, int> statuses;
  int outside = 0;
  // Requests the same URL for three seconds by the steady clock and counts each status. Every 200
  // whose bytes are not "inside" counts as an escape.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    const auto response = answer_asset_request(scope_, url, std::nullopt);
    ++statuses[response.status];
    // read_range reads through the descriptor the response already holds, so the bytes checked are
    // those of the file actually opened.
    if (response.status == 200 && read_range(response) != "inside") ++outside;
  }
  // Stop is set before join, otherwise the swapper never leaves its loop and join blocks.
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  // At least one success shows the requests were not simply all refused. Any status other than
  // 200, 403 or 404 is reported together with its count.
  EXPECT_GT(statuses[200], 0);
  for (const auto& [status, count] : statuses) {
    EXPECT_TRUE(status == 200 || status == 403 || status == 404) << status << " x" << count;
  }
}

// Hex digits are accepted in either case. A '%' not followed by two hex digits is kept as it
// stands, along with what follows it: "%zz%41" keeps "%zz" and decodes "%41" to 'A'. "%00" yields
// a real NUL byte, which asset_url_path then refuses.
TEST(PercentDecode, DecodesBytesAndLeavesBrokenEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace brim::shell
