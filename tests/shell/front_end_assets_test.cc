// The embedded front-end: the table built from dist/, the lookup of request paths and the MIME
// types the web view is given.
#include "shell/front_end_assets.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brim::shell {
namespace {

// Each regular file under dist/ must be in the table under "/" plus its generic relative path, for
// example dist/assets/start.css as "/assets/start.css".
TEST(FrontEndAssets, EveryFileOfDistIsEmbeddedAndDecompressesToItsBytes) {
  const std::filesystem::path dist = std::filesystem::path(BRIM_SOURCE_DIR) / "dist";
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    const std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    SCOPED_TRACE(key);
    const auto file = find_front_end_file(key);
    ASSERT_TRUE(file.has_value());
    // A margin of 16 bytes allows the small growth that compressing bytes which do not shrink can
    // cause.
    EXPECT_LT(file->compressed.size(), entry.file_size() + 16) << "stored compressed";
    const auto bytes = brotli_decompress(file->compressed);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, testing::read_file(entry.path()));
  }
  // The counts must match, so the table holds no entry beyond the files on disk.
  EXPECT_EQ(front_end_files().size(), on_disk);
}

TEST(FrontEndAssets, RequestPathsFindTheirFileOrTheStartPage) {
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  // A path that finds no file after percent-decoding, dropping one trailing "/" and trying ".html"
  // falls back to /index.html. Dot-dot segments, routes, bytes that are not UTF-8 and a second
  // trailing "/" all end there.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // ".html" is tried
      {"/assets/start.css", "/assets/start.css", "text/css"},
      {"/assets/start.css/", "/assets/start.css", "text/css"},  // one trailing "/" goes
      {"/assets/start.js", "/assets/start.js", "text/javascript"},
      {"/assets/st%61rt.js", "/assets/start.js", "text/javascript"},  // percent-decoded
      {"/projects/42/canvas", "/index.html", "text/html"},            // a route of the front-end
      {"/assets/", "/index.html", "text/html"},
      {"/assets/start.css//", "/index.html", "text/html"},  // only one "/" is removed
      {"/%ff%fe", "/index.html", "text/html"},              // not UTF-8: no such key
      {"/../index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The key comes from front_end_key_for. serve_front_end_file must agree with it and also give
    // the MIME type.
    EXPECT_EQ(front_end_key_for(c.path), std::optional<std::string>(c.key));
    const auto file = serve_front_end_file(c.path);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->key, c.key);
    EXPECT_EQ(file->mime_type, c.mime);
  }
  // One file is served in full, to check that the served bytes are the decompressed file.
  const auto css = serve_front_end_file("/assets/start.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->bytes,
            testing::read_file(std::filesystem::path(BRIM_SOURCE_DIR) / "dist/assets/start.css"));
}

TEST(FrontEndAssets, DamagedCompressedBytesAreAnErrorNotACrash) {
  const auto page = find_front_end_file("/index.html");
  ASSERT_TRUE(page.has_value());
  std::vector<unsigned char> bytes(page->compressed.begin(), page->compressed.end());
  // Each damaged input starts from the real compressed start page: its first half, the whole page
  // plus one extra byte, and four bytes that are not Brotli.
  const struct {
    const char* name;
    std::vector<unsigned char> data;
  } cases[] = {
      {"cut short", {bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)}},
      {"trailing bytes",
       [&] {
         auto more = bytes;
         more.push_back(0x42);
         return more;
       }()},
      {"not Brotli at all", {0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each must come back as an error value, with no exception and no crash.
    EXPECT_FALSE(brotli_decompress(c.data).has_value());
  }
}

}  // namespace
}  // namespace brim::shell
