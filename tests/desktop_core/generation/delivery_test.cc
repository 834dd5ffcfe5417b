/*
 * Tests asset delivery into the assets folder of a project directory. deliver_image_bytes,
 * deliver_asset_download and deliver_image_answer each write to a temporary file and hand it to
 * publish_new_asset, which never replaces an existing entry; on success they return the path
 * relative to the project folder, such as "assets/n-1.png", with the extension taken from the
 * image signature or the content type. Downloads in these tests read from a shared Source whose
 * offset records how many body bytes were taken, so a test can assert that a size check stopped
 * reading early. Hooks let tests make the folder flush fail after publishing.
 */
#include "desktop_core/delivery/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "desktop_core/credentials/service_client.h"
#include "support/expect.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;

// These constants hold the leading bytes the deliverer checks for each image format plus filler;
// the pointer-and-length string constructors keep the embedded zero bytes, which a plain literal
// would cut short.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "image data";
const std::string kJpeg = "\xff\xd8\xff" + std::string("jpeg data");
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 data", 20);

// The names are sorted so comparisons do not depend on the order the file system lists entries.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A download whose body comes from `body`, counting what is read of it.
struct Source {
  std::string body;
  // Counts the bytes handed out so far, which lets a test see how much of a body the deliverer
  // read before refusing it.
  std::size_t offset = 0;
};

AssetDownload download_of(std::shared_ptr<Source> source,
                          std::optional<std::string> content_length = std::nullopt,
                          std::optional<std::string> content_type = std::nullopt) {
  AssetDownload download;
  download.content_length = std::move(content_length);
  download.content_type = std::move(content_type);
  // Each call copies as much of the unread body as fits in out and advances offset; once the body
  // is used up it returns 0.
  download.read_body = [source](std::span<char> out) -> MsgResult<std::size_t> {
    const std::size_t n = std::min(out.size(), source->body.size() - source->offset);
    std::memcpy(out.data(), source->body.data() + source->offset, n);
    source->offset += n;
    return n;
  };
  return download;
}

class DeliveryTest : public ::testing::Test {
 protected:
  // Deliveries create this folder under the temporary project directory; several tests check it
  // was never made or holds only published files.
  fs::path assets() const { return dir_.path() / "assets"; }
  testing::TempDir dir_;
};

TEST_F(DeliveryTest, ImagesByTheirSignature) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string path;     // "" when refused
    std::string message;  // the refusal
  };
  // kPng is 8 + 10 = 18 bytes, so "at-limit" adds 2 filler bytes to reach 20 and "over-limit" adds
  // 3 to reach 21. An empty body is refused for its size before any signature check, while 7 bytes
  // of the PNG signature fail the signature check.
  const std::vector<Case> cases = {
      {"png", kPng, "assets/n-png.png", ""},
      {"jpeg", kJpeg, "assets/n-jpeg.jpg", ""},
      {"webp", kWebp, "assets/n-webp.webp", ""},
      {"riff-not-webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "",
       "image response is not PNG, JPEG, or WebP"},
      {"short-png", kPng.substr(0, 7), "", "image response is not PNG, JPEG, or WebP"},
      {"empty", "", "", "image response has an invalid size"},
      // With a limit of 20 bytes: exactly 20 is stored, 21 is not.
      {"at-limit", kPng + std::string(20 - kPng.size(), 'x'), "assets/n-at-limit.png", ""},
      {"over-limit", kPng + std::string(21 - kPng.size(), 'x'), "",
       "image response has an invalid size"},
  };
  for (const Case& c : cases) {
    // A limit of 20 bytes is passed here instead of the default delivery limit, so the limit cases
    // stay small.
    auto delivered = deliver_image_bytes(dir_.path(), "n-" + c.name, c.bytes, 20);
    if (c.path.empty()) {
      EXPECT_EQ(error_of(delivered), core_error("delivery_failed", c.message)) << c.name;
    } else {
      ASSERT_TRUE(delivered) << c.name << ": " << delivered.error().message;
      EXPECT_EQ(*delivered, c.path) << c.name;
      // The stored file holds exactly the delivered bytes.
      EXPECT_EQ(testing::read_file(dir_.path() / c.path), c.bytes) << c.name;
    }
  }
  // Only the published files: no temporary file is left by any case.
  EXPECT_EQ(entries(assets()),
            (std::vector<std::string>{"n-at-limit.png", "n-jpeg.jpg", "n-png.png", "n-webp.webp"}));
}

TEST_F(DeliveryTest, ContentLengthAndBodyLimit) {
  struct LengthCase {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // Only plain decimal digits with at most one leading plus sign are read; a minus sign, white
  // space, an empty text or a value above UINT64_MAX gives none, so 2^64 fails while 2^64 - 1
  // passes.
  const LengthCase lengths[] = {
      {"+5", 5},
      {"5", 5},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : lengths) EXPECT_EQ(platform::parse_content_length(c.text), c.value) << c.text;

  // A Content-Length over the limit is refused before the body is read or a file is made.
  auto source = std::make_shared<Source>(Source{"12345"});
  // A declared length of 5 with a limit of 4 is refused from the header alone.
  EXPECT_EQ(error_of(deliver_asset_download(dir_.path(), download_of(source, "+5"), "n-1", 4)),
            core_error("delivery_failed", "asset response is too large"));
  EXPECT_EQ(source->offset, 0u);
  // The assets folder is not even created, so a refused delivery leaves no trace.
  EXPECT_FALSE(fs::exists(assets()));
  // The default limit, with the first value above it.
  EXPECT_EQ(error_of(deliver_asset_download(dir_.path(), download_of(source, "536870913"), "n-1")),
            core_error("delivery_failed", "asset response is too large"));
  // 536870913 is one more than 512 MiB, the default limit shown by the full-size test, and it is
  // refused without reading.
  EXPECT_EQ(source->offset, 0u);

  // A length that does not read is ignored; the body decides.
  source = std::make_shared<Source>(Source{"1234"});
  // The unreadable length "abc" is ignored, the 4-byte body fits the limit of 4, and the extension
  // comes from the content type.
  auto ignored =
      deliver_asset_download(dir_.path(), download_of(source, "abc", "video/mp4"), "n-2", 4);
  ASSERT_TRUE(ignored) << ignored.error().message;
  EXPECT_EQ(*ignored, "assets/n-2.mp4");

  // A body longer than allowed, without a length, is refused after one byte over the limit.
  source = std::make_shared<Source>(Source{std::string(1000, 'x')});
  EXPECT_EQ(error_of(deliver_asset_download(dir_.path(), download_of(source), "n-3", 10)),
            core_error("delivery_failed", "asset response is too large"));
  // With a limit of 10, reading stops once 11 bytes have been taken, one past the limit, which is
  // enough to prove the body too large.
  EXPECT_EQ(source->offset, 11u);
  // Exactly the limit is stored.
  source = std::make_shared<Source>(Source{std::string(10, 'x')});
  // Without a content type the extension falls back to bin.
  EXPECT_EQ(deliver_asset_download(dir_.path(), download_of(source), "n-4", 10).value_or(""),
            "assets/n-4.bin");
  // Only the two successful deliveries left files; the refused ones left no temporary or partial
  // file.
  EXPECT_EQ(entries(assets()), (std::vector<std::string>{"n-2.mp4", "n-4.bin"}));
}

TEST_F(DeliveryTest, FullSizeDownloadAtTheDefaultLimit) {
  // 512 MiB streamed from a reader that never holds it whole.
  auto remaining = std::make_shared<std::uint64_t>(kMaxDeliveryBytes);
  AssetDownload download;
  download.content_type = "video/webm";
  download.read_body = [remaining](std::span<char> out) -> MsgResult<std::size_t> {
    // The minimum is taken in 64 bits because the remaining count can exceed what size_t holds on
    // some platforms; the result is at most out.size(), so the cast back is lossless.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *remaining));
    std::memset(out.data(), 'v', n);
    *remaining -= n;
    return n;
  };
  auto delivered = deliver_asset_download(dir_.path(), std::move(download), "n-big");
  ASSERT_TRUE(delivered) << delivered.error().message;
  EXPECT_EQ(*delivered, "assets/n-big.webm");
  // The stored file is exactly kMaxDeliveryBytes, so a body equal to the default limit is
  // accepted.
  EXPECT_EQ(fs::file_size(assets() / "n-big.webm"), kMaxDeliveryBytes);
}

TEST(ExtensionTest, FromContentTypeElseFallback) {
  struct Case {
    std::optional<std::string_view> type;
    const char* extension;
  };
  // The type is matched without regard to letter case, with parameters after ";" and surrounding
  // spaces dropped; a missing, empty or unmapped type gives the fallback.
  const Case cases[] = {
      {"image/PNG; charset=binary", "png"},
      {" video/mp4 ", "mp4"},
      {"video/quicktime", "mov"},
      {"audio/mpeg", "mp3"},
      {"audio/mp4", "m4a"},
      {"model/gltf+json", "gltf"},
      {"model/gltf-binary", "glb"},
      {"application/octet-stream", "bin"},
      {std::nullopt, "bin"},
      {"", "bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension_for_content_type(c.type, "bin"), c.extension) << c.type.value_or("none");
  }
}

TEST_F(DeliveryTest, PublishingNeverReplacesWhatIsThere) {
  ASSERT_TRUE(deliver_image_bytes(dir_.path(), "n-1", kPng));
  // The same bytes again: the file in place is the asset.
  EXPECT_EQ(deliver_image_bytes(dir_.path(), "n-1", kPng).value_or(""), "assets/n-1.png");
  // Different bytes of the same length, and of another length.
  std::string other = kPng;
  other.back() = '!';
  // A different byte at the same length and a longer body are both refused, so the contents are
  // compared, not only the size.
  for (const std::string& bytes : {other, kPng + "more"}) {
    EXPECT_EQ(error_of(deliver_image_bytes(dir_.path(), "n-1", bytes)),
              core_error("delivery_failed", "asset destination already contains different bytes"));
  }
  // The refusals leave the first file untouched.
  EXPECT_EQ(testing::read_file(assets() / "n-1.png"), kPng);

  // A folder under the name.
  fs::create_directory(assets() / "n-2.png");
  EXPECT_EQ(error_of(deliver_image_bytes(dir_.path(), "n-2", kPng)),
            core_error("delivery_failed", "asset destination already contains different bytes"));

  // A link under the name, even to a file with the same bytes, is refused and not written through.
  testing::write_file(dir_.path() / "outside.png", kPng);
  fs::create_symlink(dir_.path() / "outside.png", assets() / "n-3.png");
  EXPECT_EQ(error_of(deliver_image_bytes(dir_.path(), "n-3", kPng)),
            core_error("delivery_failed", "asset destination must not be a symlink"));
  // The link target keeps its bytes, so the deliverer did not write through the link.
  EXPECT_EQ(testing::read_file(dir_.path() / "outside.png"), kPng);

  EXPECT_EQ(entries(assets()), (std::vector<std::string>{"n-1.png", "n-2.png", "n-3.png"}));
}

TEST_F(DeliveryTest, AFileThatAppearsBeforeTheRenameIsNeverOverwritten) {
  // The rename step alone, as it runs after the name was found free.
  fs::create_directories(assets());
  // The temporary name here only needs to be in the assets folder; publish_new_asset takes any
  // temp and target paths.
  const fs::path temp = assets() / ".n-1.tmp";
  const fs::path target = assets() / "n-1.png";
  testing::write_file(target, "appeared meanwhile");
  testing::write_file(temp, kPng);
  // Publishing refuses when the target holds other bytes, and the existing file is kept.
  EXPECT_EQ(error_of(publish_new_asset(temp, target)),
            core_error("delivery_failed", "asset destination already contains different bytes"));
  EXPECT_EQ(testing::read_file(target), "appeared meanwhile");

  // The same bytes appeared: the delivery is done and its temporary file goes.
  testing::write_file(target, kPng);
  // When equal bytes are already there, publishing succeeds and removes the temporary file instead
  // of leaving it.
  EXPECT_TRUE(publish_new_asset(temp, target));
  EXPECT_FALSE(fs::exists(temp));

  // A link appeared.
  testing::write_file(temp, kPng);
  fs::remove(target);
  // The link points at a path that does not exist, so writing through it would create that file.
  fs::create_symlink(dir_.path() / "outside", target);
  EXPECT_EQ(error_of(publish_new_asset(temp, target)),
            core_error("delivery_failed", "asset destination must not be a symlink"));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));

  // Nothing there: the temporary file becomes the asset.
  fs::remove(target);
  // With the target gone the rename goes ahead and the temporary file no longer exists.
  EXPECT_TRUE(publish_new_asset(temp, target));
  EXPECT_EQ(testing::read_file(target), kPng);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(DeliveryTest, ConcurrentDeliveriesOfOneNameLeaveOneWholeFile) {
  // Deliveries racing for one name: whichever takes it first keeps it; a file that appears
  // between another's look and its rename is never overwritten.
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "n-race-" + std::to_string(round);
    std::vector<std::string> payloads;
    // Each thread's payload differs in its filler letter, so the file left on disk shows which
    // delivery won.
    for (int t = 0; t < kThreads; ++t) payloads.push_back(kPng + std::string(4096, char('a' + t)));
    // Every thread increments ready and spins until all six have started, so the deliveries run as
    // close together as possible.
    std::atomic<int> ready{0};
    std::vector<Result<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each thread writes only its own slot of results, so no lock is needed; join makes the
        // writes visible to the checks.
        results[t] = deliver_image_bytes(dir_.path(), name, payloads[t]);
      });
    }
    for (auto& thread : threads) thread.join();
    int won = -1;
    for (int t = 0; t < kThreads; ++t) {
      if (results[t]) {
        // At most one delivery per round may succeed; every other one must report different bytes
        // at the destination.
        EXPECT_EQ(won, -1) << "two deliveries succeeded in round " << round;
        won = t;
      } else {
        EXPECT_EQ(
            results[t].error(),
            core_error("delivery_failed", "asset destination already contains different bytes"));
      }
    }
    ASSERT_NE(won, -1);
    // The file holds the winner's whole payload, not a mix of two writers.
    EXPECT_EQ(testing::read_file(assets() / (name + ".png")), payloads[won]);
  }
  // One file per round and no temporary files are left after all the races.
  EXPECT_EQ(entries(assets()).size(), static_cast<std::size_t>(kRounds));
}

// Once the rename is done the result is delivered: a folder that cannot be flushed afterwards is
// reported beside it, never as the delivery's failure.
TEST_F(DeliveryTest, AFolderFlushThatFailsAfterThePublishIsReportedNotFailed) {
  std::vector<CoreError> reported;
  DeliveryHooks hooks;
  hooks.flush_failed = [&](const CoreError& error) { reported.push_back(error); };
  // The folder sync fails with EIO after the rename.
  hooks.sync_folder = [](const fs::path&) -> std::expected<void, int> {
    return std::unexpected(EIO);
  };
  // The delivery still returns its path, because the file was already published when the flush
  // failed.
  EXPECT_EQ(deliver_image_bytes(dir_.path(), "n-1", kPng, kMaxDeliveryBytes, hooks).value(),
            "assets/n-1.png");
  auto source = std::make_shared<Source>(Source{"video bytes"});
  EXPECT_EQ(deliver_asset_download(dir_.path(), download_of(source, std::nullopt, "video/mp4"),
                                   "n-2", kMaxDeliveryBytes, hooks)
                .value(),
            "assets/n-2.mp4");
  EXPECT_EQ(testing::read_file(assets() / "n-1.png"), kPng);
  EXPECT_EQ(testing::read_file(assets() / "n-2.mp4"), "video bytes");
  EXPECT_EQ(entries(assets()), (std::vector<std::string>{"n-1.png", "n-2.mp4"}));
  const CoreError flush =
      core_error("delivery_failed", "could not sync asset: " + os_error_text(EIO));
  // Each of the two deliveries reports the same flush error once through flush_failed.
  EXPECT_EQ(reported, (std::vector<CoreError>{flush, flush}));
}

// An image answer is read through a file; the base64 member is found and decoded without the
// answer becoming a JSON value. The spool never stays.
TEST_F(DeliveryTest, ImageAnswersAreSpooledFoundAndDecoded) {
  // A PNG whose base64 holds "/" (written "\/" by some encoders) and "+".
  const std::string png = kPng + std::string("\xff\xfe\xfb\xff", 4);
  const std::string b64 = base64_encode(png);
  ASSERT_NE(b64.find('/'), std::string::npos);
  std::string escaped;
  // Each "/" becomes "\/", the JSON escape some encoders write for a slash.
  for (char c : b64) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  struct Case {
    std::string name;
    std::string body;
    std::uint64_t max_answer;
    std::optional<CoreError> error;
  };
  // Only data[0].b64_json is read: in "plain" a later element with a number is ignored, while a
  // missing or non-string member fails. A body that is not JSON gives api_unavailable, so it
  // counts as a faulty API answer rather than a delivery failure. The "over the limit" case caps
  // the answer at 20 bytes, far below the body's size.
  const std::vector<Case> table = {
      {"plain", R"({"created": 1, "data": [{"b64_json": ")" + b64 + R"("}, {"b64_json": 5}]})",
       1000, std::nullopt},
      {"escaped slashes", R"({"data": [{"url": null, "b64_json": ")" + escaped + R"("}]})", 1000,
       std::nullopt},
      {"over the limit", R"({"data": [{"b64_json": ")" + b64 + R"("}]})", 20,
       core_error("delivery_failed", "image response exceeds the delivery limit")},
      {"no member", R"({"data": []})", 1000,
       core_error("delivery_failed", "image response omitted data[0].b64_json")},
      {"not a string", R"({"data": [{"b64_json": 5}]})", 1000,
       core_error("delivery_failed", "image response omitted data[0].b64_json")},
      {"bad base64", R"({"data": [{"b64_json": "iVBORw0KGgo=AAAA"}]})", 1000,
       core_error("delivery_failed", "image response contains invalid base64")},
      {"an escape outside ASCII", R"({"data": [{"b64_json": "iVBO\u00e9w0K"}]})", 1000,
       core_error("delivery_failed", "image response contains invalid base64")},
      {"not an image", R"({"data": [{"b64_json": "QUJDRA=="}]})", 1000,
       core_error("delivery_failed", "image response is not PNG, JPEG, or WebP")},
      {"not JSON", R"({"data": [{"b64_json": "QUJDRA=="}])", 1000,
       core_error("api_unavailable",
                  "invalid API response: EOF while parsing an object at line 1 column 35")},
  };
  int n = 0;
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const std::string name = "n-" + std::to_string(++n);
    auto source = std::make_shared<Source>(Source{c.body});
    // The reader is taken out of the download, since deliver_image_answer takes a reader and a
    // byte limit for the whole answer.
    auto delivered =
        deliver_image_answer(dir_.path(), name, download_of(source).read_body, c.max_answer);
    if (c.error) {
      EXPECT_EQ(error_of(delivered), *c.error) << error_of(delivered).message;
      // A failed answer leaves no published image.
      EXPECT_FALSE(fs::exists(assets() / (name + ".png")));
    } else {
      ASSERT_EQ(delivered.value_or(""), "assets/" + name + ".png");
      EXPECT_EQ(testing::read_file(assets() / (name + ".png")), png);
    }
  }
  // A body that breaks off is worth asking for again.
  ImageAnswerReader broken = [](std::span<char>) -> MsgResult<std::size_t> {
    return std::unexpected(std::string("connection reset"));
  };
  // A read that fails is reported as api_unavailable with the reader's message, the same code as
  // an unreadable answer, unlike the delivery_failed refusals.
  EXPECT_EQ(error_of(deliver_image_answer(dir_.path(), "n-x", broken, 1000)),
            core_error("api_unavailable", "could not read API response: connection reset"));
  // No name starting with a dot remains, so neither temporary image files nor answer spools are
  // left by any case.
  for (const auto& name : entries(assets())) EXPECT_FALSE(name.starts_with('.')) << name;
}

// A delivery removes the temporary files an earlier, stopped delivery of the same node left; those
// of other nodes stay.
TEST_F(DeliveryTest, ADeliveryRemovesItsNodesEarlierTemporaryFiles) {
  fs::create_directories(assets());
  // Temporary names have the form dot, node name, dot, this identifier, ".tmp"; the identifier is
  // only sample text in the expected lowercase shape.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  testing::write_file(assets() / (".n-1." + uuid + ".tmp"), "half");
  testing::write_file(assets() / (".n-2." + uuid + ".tmp"), "half");
  testing::write_file(assets() / (".import-" + uuid + ".tmp"), "half");
  // Delivering n-1 deletes the leftover temporary file of n-1 only.
  ASSERT_EQ(deliver_image_bytes(dir_.path(), "n-1", kPng).value(), "assets/n-1.png");
  // The n-2 leftover and the import leftover stay because their names are not n-1's.
  EXPECT_EQ(entries(assets()), (std::vector<std::string>{".import-" + uuid + ".tmp",
                                                         ".n-2." + uuid + ".tmp", "n-1.png"}));
}

TEST(DeliveryTempNames, OnlyADeliverysOwnNamesAreRead) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(parse_delivery_temp_name(".n-1." + uuid + ".tmp"), "n-1");
  // A node name with dots is kept whole, so the name is split at the dot before the identifier,
  // not at the first dot.
  EXPECT_EQ(parse_delivery_temp_name(".a.b." + uuid + ".tmp"), "a.b");
  // A 300-character name is first shortened by delivery_temp_stem, and parsing returns that stem,
  // so the cleanup can match long names after shortening.
  EXPECT_EQ(parse_delivery_temp_name("." + delivery_temp_stem(std::string(300, 'x')) + "." + uuid +
                                     ".tmp"),
            delivery_temp_stem(std::string(300, 'x')));
  // Refused names lack the leading dot, the ".tmp" end or a node name, use "-" as separator, have
  // text after ".tmp", have an uppercase identifier, or are the import prefix; none of them is
  // treated as a delivery's own file.
  for (const std::string& name : std::vector<std::string>{
           ".import-" + uuid + ".tmp", "n-1." + uuid + ".tmp", ".n-1." + uuid, "." + uuid + ".tmp",
           ".n-1." + uuid.substr(1) + "0.tmp.x", ".n-1.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp",
           ".n-1-" + uuid + ".tmp", "..tmp"}) {
    EXPECT_EQ(parse_delivery_temp_name(name), std::nullopt) << name;
  }
}

TEST_F(DeliveryTest, AssetsFolderFailureIsLocalError) {
  // The project folder does not exist, so the failure comes before any write and carries
  // local_error, not delivery_failed.
  const CoreError error = error_of(deliver_image_bytes(dir_.path() / "gone", "n-1", kPng));
  EXPECT_EQ(error.code, "local_error");
  EXPECT_TRUE(error.message.starts_with("Could not resolve project folder: ")) << error.message;
}

TEST_F(DeliveryTest, VideoDownloadFromTheService) {
  testing::FakeService fake;
  const std::string token = fake.state().access_token;
  auto stream = platform::HttpStream::open(
      api_request("GET", fake.base_url(), "/v1/videos/video-task-1/content", "video/*", token));
  ASSERT_TRUE(stream) << stream.error().message;
  auto delivered =
      deliver_asset_download(dir_.path(), asset_download_from_stream(std::move(*stream)), "n-v");
  ASSERT_TRUE(delivered) << delivered.error().message;
  EXPECT_EQ(*delivered, "assets/n-v.mp4");
  // The stored file equals the fake service's video bytes, so the whole stream was written.
  EXPECT_EQ(testing::read_file(assets() / "n-v.mp4"), fake.state().video_bytes);
}

}  // namespace
}  // namespace brim
