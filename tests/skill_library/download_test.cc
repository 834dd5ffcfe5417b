// The bounded download of the catalog and bundles against the fake: size limits by header and by
// bytes, statuses, redirects, stalls, overall deadlines, the request's headers, and the catalog
// fetch.
#include "skill_library/download.h"

#include <gtest/gtest.h>

#include "print_skill_error.h"
#include "support/fake_service.h"
#include "support/fake_service_skills.h"

namespace brim {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;

// This short timeout is the fixture client's second timeout. The size test checks that its
// refusals come back sooner than this.
constexpr std::chrono::milliseconds kShortStall = 400ms;
constexpr std::string_view kPath = "/skills/catalog.json";

// The code is the package one even though the message names the catalog.
const SkillError kCatalogTooLarge{"skill_package_invalid",
                                  "skill catalog exceeded its declared size"};

struct DownloadFixture {
  FakeService fake;
  SkillDownloadClient client = skill_download_client(SkillTimeouts{10s, kShortStall});

  // The catalog's unavailable code and label are used, so failures read "skill catalog …" with
  // skill_catalog_unavailable.
  SkillResult<std::string> get(std::uint64_t limit) {
    return http_get_limited(client, fake.base_url() + std::string(kPath), limit,
                            skill_codes::kCatalogUnavailable, kSkillCatalogLabel);
  }
};

FakeAnswer body_of(std::string body) {
  FakeAnswer answer;
  answer.body = std::move(body);
  answer.content_type = "application/octet-stream";
  return answer;
}

TEST(SkillDownload, BodyUpToTheLimitIsAcceptedAndOneByteMoreIsNot) {
  DownloadFixture f;
  const std::string exact(kMaxSkillCatalogBytes, 'x');
  // The scripted answers are served one per request in turn: first exactly the limit, then one
  // byte more.
  f.fake.script("GET", std::string(kPath), {body_of(exact), body_of(exact + "y")});
  auto accepted = f.get(kMaxSkillCatalogBytes);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, exact);
  EXPECT_EQ(f.get(kMaxSkillCatalogBytes), std::unexpected(kCatalogTooLarge));

  // Without a length the same holds, and an empty body is a body.
  FakeAnswer chunked = body_of(exact + "y");
  chunked.chunked = true;
  // A chunked body without Content-Length is also cut at limit + 1, and the zero-byte answer is
  // read as an empty string, not an error.
  f.fake.script("GET", std::string(kPath), {chunked, body_of("")});
  EXPECT_EQ(f.get(kMaxSkillCatalogBytes), std::unexpected(kCatalogTooLarge));
  EXPECT_EQ(f.get(kMaxSkillCatalogBytes), std::string());
}

TEST(SkillDownload, OversizeIsToldBeforeTheBodyByLengthAndAfterOneByteMoreWithout) {
  DownloadFixture f;
  // Both bodies stall right after what the client may read: reading on would end in "could not
  // be read" after the stall, not in the size failure.
  FakeAnswer declared = body_of(std::string(101, 'x'));
  // Content-Length 101 is announced and then nothing is sent, so the refusal must come from the
  // header alone.
  declared.body_mode = FakeAnswer::BodyMode::kStall;
  declared.sent_before_fault = 0;
  FakeAnswer unannounced = body_of(std::string(200, 'x'));
  unannounced.chunked = true;
  unannounced.body_mode = FakeAnswer::BodyMode::kStall;
  // Chunked, with 101 bytes sent before the stall: the 101st byte goes over the 100-byte limit, so
  // the refusal comes before any wait.
  unannounced.sent_before_fault = 101;
  f.fake.script("GET", std::string(kPath), {declared, unannounced});

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.get(100), std::unexpected(kCatalogTooLarge));
  EXPECT_EQ(f.get(100), std::unexpected(kCatalogTooLarge));
  // Both refusals together took less than one stall, which shows neither waited for more body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kShortStall);
}

TEST(SkillDownload, StatusesRedirectsAndStallsKeepTheirMessages) {
  struct Row {
    std::string name;
    FakeAnswer answer;
    SkillResult<std::string> expected;
  };
  FakeAnswer slow_headers = body_of("late");
  slow_headers.delay = 5s;
  FakeAnswer stalled_body = body_of(std::string(100, 'x'));
  stalled_body.body_mode = FakeAnswer::BodyMode::kStall;
  stalled_body.sent_before_fault = 10;
  FakeAnswer broken_body = stalled_body;
  broken_body.body_mode = FakeAnswer::BodyMode::kBreak;
  const std::vector<Row> rows = {
      {"404", FakeAnswer::error(404, "not_found", "gone"),
       std::unexpected(SkillError{"skill_catalog_unavailable", "skill catalog returned HTTP 404"})},
      {"503", FakeAnswer::error(503, "busy", "later"),
       std::unexpected(SkillError{"skill_catalog_unavailable", "skill catalog returned HTTP 503"})},
      {"302 is the answer", FakeAnswer::redirect(302, "/elsewhere"), std::string("{}")},
      {"no headers within the stall", slow_headers,
       std::unexpected(
           SkillError{"skill_catalog_unavailable", "skill catalog could not be reached"})},
      {"body stalls", stalled_body,
       std::unexpected(SkillError{"skill_catalog_unavailable", "skill catalog could not be read"})},
      {"body breaks off", broken_body,
       std::unexpected(SkillError{"skill_catalog_unavailable", "skill catalog could not be read"})},
  };
  for (const Row& row : rows) {
    DownloadFixture f;
    f.fake.script("GET", std::string(kPath), {row.answer});
    EXPECT_EQ(f.get(1000), row.expected) << row.name;
    EXPECT_TRUE(f.fake.requests_to("/elsewhere").empty()) << row.name;
  }

  SkillDownloadClient client = skill_download_client(SkillTimeouts{});
  // With nothing listening at this address, the bundle label and package code give "Skill package
  // bundle could not be reached".
  EXPECT_EQ(http_get_limited(client, "http://127.0.0.1:1/skills/sha256/x.zip", 10,
                             skill_codes::kPackageUnavailable, kSkillBundleLabel),
            std::unexpected(SkillError{"skill_package_unavailable",
                                       "Skill package bundle could not be reached"}));
}

TEST(SkillDownload, AnOverallDeadlineEndsATrickleOrALateAnswerThatNoStallCatches) {
  // A body that trickles in for minutes, a piece well within every stall window.
  FakeAnswer trickle = body_of(std::string(100'000, 'x'));
  // 100,000 bytes at 16 bytes per 50 ms is 320 bytes a second, about 312 s in all. Each piece
  // comes well inside the 5 s read window, so only the 600 ms catalog deadline can end it.
  trickle.body_mode = FakeAnswer::BodyMode::kTrickle;
  trickle.trickle_bytes = 16;
  trickle.trickle_interval = 50ms;
  FakeAnswer late = body_of("late");
  late.delay = 10s;
  struct Row {
    std::string name;
    FakeAnswer answer;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"trickling body", trickle, "skill catalog could not be read"},
      {"headers later than the deadline", late, "skill catalog could not be reached"},
  };
  SkillTimeouts timeouts;
  timeouts.read = 5s;
  timeouts.catalog_deadline = 600ms;
  for (const Row& row : rows) {
    FakeService fake;
    SkillLibraryConfig config = testing::fake_skill_config(fake, 5s);
    config.timeouts = timeouts;
    SkillLibrary short_library("/nonexistent/skills", config);
    fake.script("GET", std::string(kPath), {row.answer});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_skill_catalog(short_library),
              std::unexpected(SkillError{"skill_catalog_unavailable", row.message}))
        << row.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // At least 500 ms and under 5 s, so the deadline ended the fetch and not the read timeout.
    // Headers missing at the deadline read as "could not be reached", and a body cut off reads as
    // "could not be read".
    EXPECT_GE(took, 500ms) << row.name;
    EXPECT_LT(took, 5s) << row.name;
  }
}

TEST(SkillDownload, ABundleMayTakeItsBaseDeadlineAndOneSecondForEveryMiB) {
  const SkillDownloadClient client = skill_download_client(SkillTimeouts{});
  // A plain client has no overall deadline. The catalog variant adds 60 s.
  EXPECT_EQ(client.options.overall_timeout, std::nullopt);
  EXPECT_EQ(with_catalog_deadline(client).options.overall_timeout, 60s);
  // The bundle deadline is 120 s plus 1 s for each started MiB. For example, 1,048,577 bytes is
  // two MiB started, giving 122 s, and 68,157,440 bytes is 65 MiB, giving 185 s.
  const std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> rows = {
      {1, 121s},
      {1'048'576, 121s},
      {1'048'577, 122s},
      {67'108'864, 184s},
      {68'157'440, 185s},
  };
  for (const auto& [bytes, deadline] : rows) {
    EXPECT_EQ(with_bundle_deadline(client, bytes).options.overall_timeout, deadline) << bytes;
  }
}

TEST(SkillDownload, SendsTheExactAcceptAndOffersNoCoding) {
  DownloadFixture f;
  f.fake.script("GET", std::string(kPath), {body_of("ok")});
  ASSERT_TRUE(f.get(10));
  auto requests = f.fake.requests_to(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"),
            "application/octet-stream, application/json;q=0.9, */*;q=0.1");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
}

TEST(SkillDownload, ContentLengthCountsOnlyAsAPlainUnsignedNumber) {
  // Only ASCII digits with at most one leading plus are accepted, up to UINT64_MAX. Overflow, a
  // trailing suffix, a minus sign, a lone or doubled plus, empty text and leading space all give
  // nullopt.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> rows = {
      {"12", 12},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"12abc", std::nullopt},
      {"-12", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(platform::parse_content_length(text), expected) << text;
}

TEST(SkillCatalogFetch, AnswersTheValidatedCatalogOrTheFixedErrors) {
  FakeService fake;
  SkillLibrary library("/nonexistent/skills", testing::fake_skill_config(fake, kShortStall));
  testing::CatalogShape shape;
  shape.download_origin = fake.base_url();
  // The bundles must point at the fake's origin, or validation inside the fetch would refuse the
  // catalog.
  const SkillCatalog catalog = testing::generate_skill_catalog(shape);
  testing::serve_skill_catalog(fake, catalog);
  EXPECT_EQ(fetch_skill_catalog(library), catalog);

  const SkillError not_json{"invalid_skill_catalog", "the public Skill catalog is not valid JSON"};
  const std::string text = serialize_skill_catalog_result(catalog);
  struct Row {
    std::string name;
    FakeAnswer answer;
    SkillError expected;
  };
  // An unfollowed redirect, well-formed JSON that is not a catalog and trailing text all report
  // "not valid JSON". A body one byte over the limit reports the size error.
  const std::vector<Row> rows = {
      {"redirect", FakeAnswer::redirect(302, "/skills/other.json"), not_json},
      {"empty array", FakeAnswer::json(200, "[]"), not_json},
      {"trailing text", FakeAnswer::json(200, text + "x"), not_json},
      {"404",
       FakeAnswer::error(404, "not_found", "gone"),
       {"skill_catalog_unavailable", "skill catalog returned HTTP 404"}},
      {"over 1 MiB", FakeAnswer::json(200, testing::json_text_of_size(kMaxSkillCatalogBytes + 1)),
       kCatalogTooLarge},
  };
  for (const Row& row : rows) {
    fake.script("GET", std::string(kPath), {row.answer});
    EXPECT_EQ(fetch_skill_catalog(library), std::unexpected(row.expected)) << row.name;
  }
  // The rules of a fetched catalog apply: bundles must be on the library's download host.
  SkillLibrary elsewhere("/nonexistent/skills",
                         SkillLibraryConfig{{fake.base_url(), "https://download.example"}, {}, {}});
  // The scripted rows are cleared before this fetch, whose failure then comes from the bundle rule
  // rather than from a scripted answer.
  fake.clear_scripts();
  EXPECT_EQ(fetch_skill_catalog(elsewhere).error().code, "skill_package_invalid");
}

}  // namespace
}  // namespace brim
