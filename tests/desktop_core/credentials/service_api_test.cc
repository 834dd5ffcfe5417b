/*
 * Tests the service API calls against a fake HTTP service that runs locally and records each
 * request, with its headers, body and parsed parts. Tests script the fake's answers per method and
 * path. Status codes and service errors map to CoreError codes. Image and video submissions are
 * sent as JSON, or as streamed multipart bodies when input files are given. Retries keep the
 * idempotency key but take a new boundary. Unreadable inputs stop a request before anything is
 * sent. Media downloads refuse JSON, redirects and partial answers. Separate tests use a trickling
 * server to check that total time limits and a download floor rate cut slow services off.
 */
#include "desktop_core/credentials/service_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "support/expect.h"
#include "support/fake_service.h"
#include "support/fake_service_trickle.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakePart;
using testing::FakeRequest;
using testing::FakeService;
using testing::TempDir;
using testing::write_file;

// The fake accepts this token, and tests expect it back as "Bearer fake-access-token".
constexpr std::string_view kAccessToken = "fake-access-token";

// Returns the boundary from the request's Content-Type. If the header is missing or shorter than
// the prefix, the std::min keeps substr from throwing, so an empty string results after the failed
// expectation.
std::string boundary_of(const FakeRequest& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_TRUE(type.starts_with(prefix)) << type;
  return type.substr(std::min(prefix.size(), type.size()));
}

FakePart text_part(std::string name, std::string value) {
  return FakePart{std::move(name), std::nullopt, "text/plain", std::move(value)};
}

// Reads what is left of a download.
MsgResult<std::string> read_all(platform::HttpStream& stream) { return stream.read_rest(1 << 20); }

// A first call against the default fake checks the success path. The cases then script /v1/me
// answers that must map to errors. An empty email, a non-string id and a non-object body each
// count as omitted fields. A 503 still maps to auth_unavailable for this lookup. 401 maps to
// not_authenticated, and any other error code in the service's answer is passed through. Messages
// have the form "message (HTTP status)".
TEST(ServiceApiTest, AccountLookup) {
  FakeService fake;
  Result<AccountIdentity> identity = fetch_account_identity(fake.base_url(), kAccessToken);
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  EXPECT_EQ(*identity, (AccountIdentity{"user-1", "user@example.com"}));
  EXPECT_EQ(fake.requests().at(0).header("Accept"), "application/json");

  struct Case {
    std::string name;
    FakeAnswer answer;
    CoreError error;
  };
  const std::vector<Case> cases = {
      {"empty email",
       FakeAnswer::json(200, R"({"id":"u","email":""})"),
       {"auth_unavailable", "account response omitted email"}},
      {"no id",
       FakeAnswer::json(200, R"({"email":"e@x"})"),
       {"auth_unavailable", "account response omitted id"}},
      {"numeric id",
       FakeAnswer::json(200, R"({"id":5,"email":"e@x"})"),
       {"auth_unavailable", "account response omitted id"}},
      {"not an object",
       FakeAnswer::json(200, "[]"),
       {"auth_unavailable", "account response omitted id"}},
      {"outage",
       FakeAnswer::error(503, "down", "maintenance"),
       {"auth_unavailable", "maintenance (HTTP 503)"}},
      {"not JSON", FakeAnswer::json(200, "<html>"), {"auth_unavailable", ""}},
      {"rejected token",
       FakeAnswer::error(401, "unauthorized", "no"),
       {"not_authenticated", "no (HTTP 401)"}},
      {"the service's own refusal",
       FakeAnswer::error(403, "account_suspended", "suspended"),
       {"account_suspended", "suspended (HTTP 403)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", "/v1/me", {c.answer});
    const CoreError error = error_of(fetch_account_identity(fake.base_url(), kAccessToken));
    EXPECT_EQ(error.code, c.error.code);
    // An empty expected message means only the "invalid API response: " prefix is checked, since
    // the parser's detail follows it.
    if (c.error.message.empty()) {
      EXPECT_TRUE(error.message.starts_with("invalid API response: ")) << error.message;
    } else {
      EXPECT_EQ(error.message, c.error.message);
    }
  }
}

// With no input files, the request goes to /v1/images/generations as JSON. It has model, n fixed
// at 1, the prompt, and size only when size is a string. Any other keys in the values are dropped,
// and keys appear sorted. An empty prompt is still accepted.
TEST(ServiceApiTest, ImageGenerationWithoutInputsSendsJson) {
  FakeService fake;
  struct Case {
    std::string name;
    nlohmann::json values;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"with size",
       {{"prompt", "a cat"}, {"size", "1024x1024"}, {"other", 1}},
       R"({"model":"img-1","n":1,"prompt":"a cat","size":"1024x1024"})"},
      {"numeric size left out",
       {{"prompt", "a cat"}, {"size", 1024}},
       R"({"model":"img-1","n":1,"prompt":"a cat"})"},
      {"empty prompt", {{"prompt", ""}}, R"({"model":"img-1","n":1,"prompt":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> answer =
        request_image_generation(fake.base_url(), kAccessToken, "img-1", c.values, {}, "key-" + c.name);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    Result<std::string> image = decode_image_response(*answer);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(*image, fake.state().image_bytes);

    const FakeRequest request = fake.requests().back();
    EXPECT_EQ(request.path, "/v1/images/generations");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("Idempotency-Key"), "key-" + c.name);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer fake-access-token");
  }

  // A missing prompt, a non-string prompt or values that are not an object are refused locally
  // with invalid_request.
  for (const nlohmann::json& values :
       {nlohmann::json::object(), nlohmann::json{{"prompt", 5}}, nlohmann::json::array()}) {
    SCOPED_TRACE(values.dump());
    EXPECT_EQ(error_of(request_image_generation(fake.base_url(), kAccessToken, "img-1", values, {}, "k")),
              core_error("invalid_request", "image prompt is required"));
  }
  // Only the three cases reached the fake, so refused requests never open a connection.
  EXPECT_EQ(fake.requests().size(), cases.size()) << "a refused request is never sent";
}

// With input files, the request goes to /v1/images/edits as one multipart body. Text parts come
// first, in the order model, prompt, n, size. Each file follows as an "image[]" part with its
// filename sanitized, and the bytes are sent unchanged even when they look like a boundary.
TEST(ServiceApiTest, ImageEditsStreamTheFilesByteForByte) {
  TempDir dir;
  const std::string first(std::string("\x89PNG\r\n\x1a\n--brimvellion-\r\n", 25) + "one");
  // 70,000 bytes, larger than the 65,536-byte piece size used in the multipart tests.
  const std::string second(70'000, '\xA5');
  write_file(dir / "first.png", first);
  write_file(dir / "second.webp", second);
  const std::vector<SubmissionInputFile> inputs = {
      {"image", dir / "first.png", "my \"first\"\n.png", "image/png"},
      {"image", dir / "second.webp", "second.webp", "image/webp"},
  };
  FakeService fake;
  Result<nlohmann::json> answer =
      request_image_generation(fake.base_url(), kAccessToken, "img-1",
                               {{"prompt", "two cats"}, {"size", "512x512"}}, inputs, "edit-key");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;

  const FakeRequest request = fake.requests().at(0);
  EXPECT_EQ(request.path, "/v1/images/edits");
  EXPECT_EQ(request.header("Idempotency-Key"), "edit-key");
  // The boundary is generated, so its 48 characters fit the "brimvellion-" plus UUID form.
  const std::string b = boundary_of(request);
  EXPECT_EQ(b.size(), 48u);
  const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n" +
                               "Content-Type: text/plain\r\n\r\nimg-1\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n" +
                               "Content-Type: text/plain\r\n\r\ntwo cats\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"n\"\r\n" +
                               "Content-Type: text/plain\r\n\r\n1\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"size\"\r\n" +
                               "Content-Type: text/plain\r\n\r\n512x512\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"image[]\"; " +
                               "filename=\"my _first__.png\"\r\nContent-Type: image/png\r\n\r\n" +
                               first + "\r\n" + "--" + b +
                               "\r\nContent-Disposition: form-data; name=\"image[]\"; " +
                               "filename=\"second.webp\"\r\nContent-Type: image/webp\r\n\r\n" +
                               second + "\r\n" + "--" + b + "--\r\n";
  EXPECT_TRUE(request.complete);
  EXPECT_EQ(request.body, expected);
  // Content-Length equals the full body size, so the length is known before streaming and matches
  // the bytes sent.
  EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));
}

// The first attempt is scripted to fail with 503 and the second to succeed, both under key
// "gen-42".
TEST(ServiceApiTest, ARetryKeepsTheKeyAndTakesANewBoundary) {
  TempDir dir;
  write_file(dir / "in.png", "image bytes");
  const std::vector<SubmissionInputFile> inputs = {
      {"image", dir / "in.png", "in.png", "image/png"}};
  const nlohmann::json values = {{"prompt", "again"}};
  FakeService fake;
  const std::string image_answer =
      nlohmann::json{{"data", {{{"b64_json", base64_encode("rendered")}}}}}.dump();
  fake.script("POST", "/v1/images/edits",
              {FakeAnswer::error(503, "busy", "try later"), FakeAnswer::json(200, image_answer)});

  auto submit = [&](const nlohmann::json& v) {
    return request_image_generation(fake.base_url(), kAccessToken, "img-1", v, inputs, "gen-42");
  };
  // A 503 maps to api_transient, the code a caller can retry with the same key.
  EXPECT_EQ(error_of(submit(values)).code, "api_transient");
  Result<nlohmann::json> second = submit(values);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(decode_image_response(*second), "rendered");
  // The service answers a third attempt with what it stored for the key.
  fake.script("POST", "/v1/images/edits", {FakeAnswer::error(500, "must not be asked", "x")});
  // The scripted 500 is not used: the fake answers a repeated key with the stored result and marks
  // the request replayed.
  Result<nlohmann::json> third = submit(values);
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_EQ(*third, *second);
  // The same key for another submission is refused.
  EXPECT_EQ(error_of(submit({{"prompt", "something else"}})).code, "idempotency_conflict");

  // Four requests reach the fake: the failed attempt, the success, the replay and the conflicting
  // submission.
  const std::vector<FakeRequest> sent = fake.requests();
  ASSERT_EQ(sent.size(), 4u);
  for (const FakeRequest& request : sent) EXPECT_EQ(request.header("Idempotency-Key"), "gen-42");
  // A fresh boundary makes the raw bodies differ, yet the parsed parts are equal, so the retry
  // sends the same submission.
  EXPECT_NE(boundary_of(sent[0]), boundary_of(sent[1]));
  EXPECT_NE(sent[0].body, sent[1].body);
  ASSERT_TRUE(sent[0].parts.has_value());
  EXPECT_EQ(sent[0].parts, sent[1].parts);
  EXPECT_FALSE(sent[1].replayed);
  EXPECT_TRUE(sent[2].replayed);
}

// 64u << 20 is 67,108,864 bytes.
TEST(ServiceApiTest, AFileThatGrowsWhileSentNeverArrivesWhole) {
  TempDir dir;
  const fs::path path = dir / "big.png";
  // Larger than everything the sockets can hold in flight, so the send is still reading the file
  // when it grows. Sparse: nothing is written to disk.
  write_file(path, "\x89PNG");
  fs::resize_file(path, 64u << 20);
  const std::vector<SubmissionInputFile> inputs = {{"image", path, "big.png", "image/png"}};
  FakeService fake;
  // The fake stops reading uploads until release, so the sender blocks partway through the file.
  fake.hold_uploads();

  Result<nlohmann::json> result;
  std::thread sender([&] {
    result = request_image_generation(fake.base_url(), kAccessToken, "img-1", {{"prompt", "p"}}, inputs,
                                      "grow-key");
  });
  // The file is appended to only once the upload is known to be in progress, so the change falls
  // during the send rather than before it.
  ASSERT_TRUE(fake.wait_for_held_upload(20s));
  std::ofstream(path, std::ios::binary | std::ios::app) << "grown";
  fake.release_uploads();
  sender.join();

  EXPECT_EQ(
      error_of(result),
      core_error("asset_missing", "could not read image input: file changed while it was sent"));
  // The fake records the request even though the client stopped partway: it is marked incomplete
  // and is shorter than the file.
  ASSERT_TRUE(fake.wait_for_requests(1, 20s));
  const FakeRequest seen = fake.requests().at(0);
  EXPECT_FALSE(seen.complete);
  EXPECT_LT(seen.body.size(), 64u << 20);
}

// Each case pairs a readable file with a bad one. The whole request is refused and the fake sees
// no request, so every input is checked before anything is sent.
TEST(ServiceApiTest, AnInputThatCannotBeReadSendsNothing) {
  TempDir dir;
  write_file(dir / "real.png", "png");
  fs::create_symlink("real.png", dir / "link.png");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // Every attempt checks the size again: the file may have grown since the request was started.
  write_file(dir / "huge.png", "");
  // The file is sparse, and its length is one byte over kMaxSubmissionFileBytes.
  fs::resize_file(dir / "huge.png", kMaxSubmissionFileBytes + 1);
  FakeService fake;
  struct Case {
    std::string name;
    fs::path path;
    std::string file_error;
  };
  // A symlink fails with ELOOP rather than being followed. A FIFO and a folder are both refused as
  // not regular files.
  const std::vector<Case> cases = {
      {"missing", dir / "gone.png", os_error_text(ENOENT)},
      {"link", dir / "link.png", os_error_text(ELOOP)},
      {"fifo", dir / "fifo", "not a regular file"},
      {"folder", dir.path(), "not a regular file"},
      {"over 512 MiB", dir / "huge.png", "file is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SubmissionInputFile> inputs = {
        {"image", dir / "real.png", "real.png", "image/png"},
        {"image", c.path, "x.png", "image/png"},
    };
    // Image submissions report "image input" and video submissions report "media input", both with
    // the asset_missing code.
    EXPECT_EQ(error_of(request_image_generation(fake.base_url(), kAccessToken, "m", {{"prompt", "p"}},
                                                inputs, "k")),
              core_error("asset_missing", "could not read image input: " + c.file_error));
    EXPECT_EQ(
        error_of(request_video_generation(fake.base_url(), kAccessToken, {{"model", "v"}}, inputs, "k")),
        core_error("asset_missing", "could not read media input: " + c.file_error));
  }
  EXPECT_TRUE(fake.requests().empty());
}

// Without files, the video JSON goes to /v1/videos with every member kept, including non-string
// ones, and keys sorted. With files, only string members become text parts. Then a "references"
// JSON part maps reference_N fields to roles, followed by one file part per input under its
// reference_N name.
TEST(ServiceApiTest, VideoSubmission) {
  TempDir dir;
  write_file(dir / "a.png", "first frame");
  write_file(dir / "b.png", "last frame");
  write_file(dir / "c.mp4", "motion");
  const std::vector<SubmissionInputFile> inputs = {
      {"first_frame", dir / "a.png", "a.png", "image/png"},
      {"last_frame", dir / "b.png", "b.png", "image/png"},
      {"motion", dir / "c.mp4", "c.mp4", "video/mp4"},
  };
  // "seconds" is a number and "extra" is a boolean, so neither appears among the multipart text
  // parts below.
  const nlohmann::json body = {{"seconds", 8},
                               {"prompt", "waves"},
                               {"model", "vid-1"},
                               {"size", "1280x720"},
                               {"extra", true}};
  FakeService fake;

  Result<nlohmann::json> plain = request_video_generation(fake.base_url(), kAccessToken, body, {}, "v1");
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ((*plain)["id"], "video-task-1");
  const FakeRequest json_request = fake.requests().at(0);
  EXPECT_EQ(json_request.path, "/v1/videos");
  EXPECT_EQ(json_request.body,
            R"({"extra":true,"model":"vid-1","prompt":"waves","seconds":8,"size":"1280x720"})");
  EXPECT_EQ(json_request.header("Idempotency-Key"), "v1");

  Result<nlohmann::json> framed =
      request_video_generation(fake.base_url(), kAccessToken, body, inputs, "v2");
  ASSERT_TRUE(framed.has_value()) << framed.error().message;
  const FakeRequest multipart = fake.requests().at(1);
  const std::string references =
      R"([{"field":"reference_0","role":"first_frame"},{"field":"reference_1","role":"last_frame"},)"
      R"({"field":"reference_2","role":"motion"}])";
  EXPECT_EQ(video_reference_fields(inputs).dump(), references);
  // The text parts follow the sorted key order of the body: model, prompt, size.
  const std::vector<FakePart> expected = {
      text_part("model", "vid-1"),
      text_part("prompt", "waves"),
      text_part("size", "1280x720"),  // "seconds" is a number: not sent in this form
      FakePart{"references", std::nullopt, "application/json", references},
      FakePart{"reference_0", "a.png", "image/png", "first frame"},
      FakePart{"reference_1", "b.png", "image/png", "last frame"},
      FakePart{"reference_2", "c.mp4", "video/mp4", "motion"},
  };
  EXPECT_EQ(multipart.parts, expected);
}

// Only data[0].b64_json is decoded, and strictly. An empty string, a length that is not a multiple
// of 4, newlines, the URL-safe alphabet, padding before the end and nonzero leftover bits in the
// last group are all refused. A missing or non-string field, or a data member that is empty or not
// an array, counts as omitted.
TEST(ServiceApiTest, ImageAnswerDecoding) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    Result<std::string> bytes;
  };
  const auto omitted =
      std::unexpected(core_error("delivery_failed", "image response omitted data[0].b64_json"));
  const auto invalid =
      std::unexpected(core_error("delivery_failed", "image response contains invalid base64"));
  // Wraps a value as the b64_json of the single entry in data.
  auto with = [](nlohmann::json b64) { return nlohmann::json{{"data", {{{"b64_json", b64}}}}}; };
  const std::vector<Case> cases = {
      {"decodes", with("aGk="), std::string("hi")},
      {"only the first image", {{"data", {{{"b64_json", "aGk="}}, {{"b64_json", "!"}}}}}, "hi"},
      {"no data", nlohmann::json::object(), omitted},
      {"empty data", {{"data", nlohmann::json::array()}}, omitted},
      {"data not an array", {{"data", {{"b64_json", "aGk="}}}}, omitted},
      {"not a string", with(12), omitted},
      {"empty", with(""), invalid},
      {"length not a multiple of 4", with("aGk"), invalid},
      {"wrapped over lines", with("aGk=\naGk="), invalid},
      {"URL-safe alphabet", with("-_-_"), invalid},
      {"padding inside", with("aG==aGk="), invalid},
      {"bits left over", with("aGl="), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_image_response(c.answer), c.bytes);
  }
}

// Media is accepted only as a 200 whose type is not JSON. JSON bodies on 200 or 202, including any
// +json type, map to delivery_failed, and so does a redirect. 206 and 204 are invalid responses.
// Error statuses map as elsewhere: 401 to not_authenticated, 500 to api_transient, 404 to
// not_found.
TEST(ServiceApiTest, VideoDownload) {
  FakeService fake;
  FakeService elsewhere;
  const std::string path = "/v1/videos/video-task-1/content";

  Result<platform::HttpStream> media = open_video_content(fake.base_url(), kAccessToken, "video-task-1");
  ASSERT_TRUE(media.has_value()) << media.error().message;
  EXPECT_EQ(read_all(*media), fake.state().video_bytes);
  // The download asks for video or raw bytes and sends the same bearer token as the JSON calls.
  EXPECT_EQ(fake.requests().at(0).header("Accept"), "video/*,application/octet-stream");
  EXPECT_EQ(fake.requests().at(0).header("Authorization"), "Bearer fake-access-token");

  FakeAnswer problem = FakeAnswer::json(200, R"({"status":"processing"})");
  problem.content_type = "application/problem+json; charset=utf-8";
  FakeAnswer partial;
  partial.status = 206;
  partial.body = "partial bytes";
  partial.content_type = "video/mp4";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string code;
    std::string message;  // or its beginning, when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"200 with JSON", FakeAnswer::json(200, R"({"status":"processing"})"), "delivery_failed",
       "video content endpoint returned JSON instead of media"},
      {"200 with a +json type", problem, "delivery_failed",
       "video content endpoint returned JSON instead of media"},
      {"redirect", FakeAnswer::redirect(302, elsewhere.base_url() + "/video.mp4"),
       "delivery_failed", "video content endpoint returned a redirect"},
      {"202 with JSON", FakeAnswer::json(202, R"({"status":"queued"})"), "delivery_failed",
       "video content endpoint returned JSON instead of media"},
      {"206 with media", partial, "api_unavailable", "invalid API response: "},
      {"204", FakeAnswer::json(204, ""), "api_unavailable", "invalid API response: "},
      {"401", FakeAnswer::error(401, "unauthorized", "expired"), "not_authenticated",
       "expired (HTTP 401)"},
      {"500", FakeAnswer::error(500, "internal", "oops"), "api_transient", "oops (HTTP 500)"},
      {"404", FakeAnswer::error(404, "not_found", "no video"), "not_found", "no video (HTTP 404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", path, {c.answer});
    const CoreError error = error_of(open_video_content(fake.base_url(), kAccessToken, "video-task-1"));
    EXPECT_EQ(error.code, c.code);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
    } else {
      EXPECT_EQ(error.message, c.message);
    }
  }
  // The redirect pointed at a second fake, so an empty request list there shows it was not
  // followed.
  EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was not followed";
}

// Unreserved characters pass through, and every other byte, including each byte of a multi-byte
// sequence, becomes uppercase %XX. "." and ".." are encoded in full, so they cannot act as dot
// segments; "..." is kept. "%" becomes "%25", so a value that is already encoded is not read back
// as a slash.
TEST(ServiceApiTest, TaskIdIsOnePathSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"video-task_1.~", "video-task_1.~"},
      {"a/b", "a%2Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"%2F", "%252F"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(encode_path_segment(c.id), c.segment);
  }

  // The fake's task id is set to match, so the encoded request resolves to a real task and the
  // download succeeds.
  FakeService fake;
  fake.update_state([](testing::FakeServiceState& state) { state.video_task_id = "../task 7"; });
  Result<platform::HttpStream> media = open_video_content(fake.base_url(), kAccessToken, "../task 7");
  ASSERT_TRUE(media.has_value()) << media.error().message;
  // The leading ".." is not a whole segment here, so it is kept, while the slash and the space are
  // encoded.
  EXPECT_EQ(fake.requests().at(0).path, "/v1/videos/..%2Ftask%207/content");
  // An empty id is refused before any request, because it would leave an empty path segment.
  EXPECT_EQ(error_of(open_video_content(fake.base_url(), kAccessToken, "")),
            core_error("delivery_failed", "video task id is empty"));
}

// The check ignores case, surrounding spaces and parameters after ';'. A type counts as JSON when
// its subtype is "json" or ends in "+json" with a non-empty prefix on both sides of the slash.
TEST(ServiceApiTest, JsonContentTypes) {
  for (std::string_view type : {"application/json", "Application/JSON; charset=utf-8",
                                "application/problem+json", " text/x+json "}) {
    EXPECT_TRUE(is_json_content_type(type)) << type;
  }
  for (std::string_view type : {"video/mp4", "application/octet-stream", "application/jsonx",
                                "+json", "application/+json", ""}) {
    EXPECT_FALSE(is_json_content_type(type)) << type;
  }
}

// The time limits cap a whole exchange, not only silences between bytes. The first server keeps
// sending interim answers, and the second drips a valid answer too slowly. With 1 s limits, each
// call must end with api_unavailable well before 10 s.
TEST(ServiceTimeLimits, AServiceThatKeepsTalkingStillGetsCut) {
  using testing::FakeTrickleServer;
  using Clock = std::chrono::steady_clock;
  FakeTrickleServer interim({FakeTrickleServer::Mode::kInterimForever, 100ms});
  // A 700-byte answer at 2 bytes every 100 ms would take 35 s.
  FakeTrickleServer drip({FakeTrickleServer::Mode::kDrip, 100ms, testing::json_text_of_size(700)});
  // image_answer_time_limit is set as well, because the image submission case uses it rather than
  // only request_time_limit.
  ApiSettings settings;
  settings.request_time_limit = 1s;
  settings.image_answer_time_limit = 1s;

  struct Case {
    std::string name;
    std::function<Result<nlohmann::json>()> call;
  };
  const std::vector<Case> cases = {
      {"estimate, interim answers",
       [&] {
         return api_post_json(interim.base_url(), "/v1/estimate", kAccessToken,
                              nlohmann::json::object(), settings);
       }},
      {"estimate, dripped answer",
       [&] {
         return api_post_json(drip.base_url(), "/v1/estimate", kAccessToken,
                              nlohmann::json::object(), settings);
       }},
      {"account lookup, interim answers",
       [&] { return api_get_json(interim.base_url(), "/v1/me", kAccessToken, settings); }},
      {"image submission, interim answers",
       [&] {
         return request_image_generation(interim.base_url(), kAccessToken, "model-a",
                                         nlohmann::json{{"prompt", "a cat"}}, {}, "key-1",
                                         settings);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    Result<nlohmann::json> answer = c.call();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "api_unavailable") << answer.error().message;
    // A 10 s bound leaves room on slow machines while staying far below the 35 s the drip would
    // need; the printf records the actual time.
    EXPECT_LT(took, 10s);
    std::printf("%s: ended after %lld ms (%s)\n", c.name.c_str(),
                static_cast<long long>(took.count()), answer.error().message.c_str());
  }
}

// Opening the stream succeeds. Failure comes from reading, once the average over the window drops
// below the floor. The message repeats the floor, 16 * 1024 = 16384 bytes per second, and the 1 s
// window.
TEST(ServiceTimeLimits, ADownloadBelowTheFloorFails) {
  using testing::FakeTrickleServer;
  FakeTrickleServer drip(
      {FakeTrickleServer::Mode::kDrip, 50ms, std::string(100'000, 'v'), 100, "video/mp4"});
  ApiSettings settings;
  settings.download_floor_rate = 16 * 1024;
  settings.download_floor_window = 1s;
  Result<platform::HttpStream> stream =
      open_video_content(drip.base_url(), kAccessToken, "t", settings);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(error_of(stream->read_rest(1'000'000)),
            "transfer too slow: less than 16384 bytes per second over 1 s");
}

}  // namespace
}  // namespace brim
