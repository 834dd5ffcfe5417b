// The embedded front-end: the table built from dist/, the lookup of request paths and the MIME
// types the web view is given.
#include "shell/web/front_end_assets.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brim::shell {
namespace {

// Walks dist/ under BRIM_SOURCE_DIR. Each regular file must be in the table under "/" plus its
// generic relative path and must decompress to the same bytes.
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
    // Up to 15 bytes over the raw size is allowed, so tiny or incompressible files still pass
    // while a plainly uncompressed entry fails.
    EXPECT_LT(file->compressed.size(), entry.file_size() + 16) << "stored compressed";
    const auto bytes = brotli_decompress(file->compressed);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, testing::read_file(entry.path()));
  }
  // Equal counts, with every disk file found above, leave the table no extra entries.
  EXPECT_EQ(front_end_files().size(), on_disk);
}

// Lookup rules: an empty path or "/" means index.html, one trailing '/' is dropped, ".html" is
// tried, and escapes are decoded. Anything still not found falls back to index.html, so the
// front-end's own routes load the start page.
TEST(FrontEndAssets, RequestPathsFindTheirFileOrTheStartPage) {
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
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
    EXPECT_EQ(front_end_key_for(c.path), std::optional<std::string>(c.key));
    const auto file = serve_front_end_file(c.path);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->key, c.key);
    EXPECT_EQ(file->mime_type, c.mime);
  }
  // The served bytes are the decompressed file and equal the copy on disk.
  const auto css = serve_front_end_file("/assets/start.css");
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(css->bytes,
            testing::read_file(std::filesystem::path(BRIM_SOURCE_DIR) / "dist/assets/start.css"));
}

// Three damaged inputs are built from the real index.html stream: its first half, the whole stream
// plus one extra byte, and four 0xff bytes. Each must give an error value.
TEST(FrontEndAssets, DamagedCompressedBytesAreAnErrorNotACrash) {
  const auto page = find_front_end_file("/index.html");
  ASSERT_TRUE(page.has_value());
  std::vector<unsigned char> bytes(page->compressed.begin(), page->compressed.end());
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
    EXPECT_FALSE(brotli_decompress(c.data).has_value());
  }
}

// The origin keeps scheme, host and port and drops path, query and fragment. No scheme, or an
// empty host, gives "". In the policy the origin appears only in img-src and connect-src.
TEST(FrontEndPolicy, NamesTheServiceOriginWhereImagesAndConnectionsMayGo) {
  struct Case {
    const char* base_url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://api.brimvellion.com", "https://api.brimvellion.com"},
      {"https://api.example.test/v1/", "https://api.example.test"},
      {"http://127.0.0.1:8080?x#y", "http://127.0.0.1:8080"},
      {"no scheme", ""},
      {"https:///path", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_origin_of(c.base_url), c.origin) << c.base_url;
  }
  EXPECT_EQ(front_end_content_security_policy("https://api.example.test"),
            "default-src 'none'; script-src brimapp: 'wasm-unsafe-eval'; style-src brimapp: "
            "'unsafe-inline'; font-src brimapp: data:; img-src brimapp: brimasset: data: blob: "
            "https://api.example.test; media-src brimasset: blob:; connect-src brimapp: "
            "brimasset: https://api.example.test; frame-src brimapp:; worker-src brimapp: blob:; "
            "object-src 'none'; base-uri 'none'");
  // Before set-up has named the service, the front-end reaches nothing outside.
  EXPECT_EQ(front_end_content_security_policy("").find("https"), std::string::npos);
}

}  // namespace
}  // namespace brim::shell
