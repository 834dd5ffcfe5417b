/*
 * Checks how the service client turns each answer from a scripted fake HTTP service into either a
 * JSON value or a CoreError with a code, a message and an HTTP status. Each test scripts the fake
 * for one method and path, calls api_get_json or api_post_json against fake.base_url(), and
 * compares the result. Table-driven tests run each row under SCOPED_TRACE, so a failing row
 * reports its own name. answer_end_is_marked and map_api_error are called directly, because the
 * fake cannot produce every case they cover.
 */
#include "desktop_core/credentials/service_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/expect.h"
#include "support/fake_service.h"

namespace brim {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;

// The bearer token for every call; PostsCompactJsonInKeyOrder expects it as "Bearer
// fake-access-token" in the Authorization header.
constexpr std::string_view kToken = "fake-access-token";

// Only the stall window is set; every other field keeps its ApiSettings default. The 300 ms
// reappears in the expected "transfer stalled" messages.
ApiSettings short_stall() { return ApiSettings{.stall_window = 300ms}; }

// Takes the answer by value and returns the altered copy, so rows can derive a faulty answer from
// a well-formed one. For example, kBreak with 3 sets sent_before_fault to 3 on the seven-byte body
// {"a":1}.
FakeAnswer with_body_mode(FakeAnswer answer, FakeAnswer::BodyMode mode, std::size_t sent) {
  answer.body_mode = mode;
  answer.sent_before_fault = sent;
  return answer;
}

// A body that is not JSON, under a text/html type. At 503 it gives the generic "request failed"
// message, because no code or message can be read from it. At 200 it gives "invalid API response".
FakeAnswer html(int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = "<html><body>Service Unavailable</body></html>";
  answer.content_type = "text/html";
  return answer;
}

// The gzip rows expect the same outcome as the same answer sent plain.
FakeAnswer gzipped(FakeAnswer answer) {
  answer.gzip = true;
  return answer;
}

// A row with a value expects success with that JSON. Any other row expects the code, plus either
// the exact message or, when message_is_prefix is set, the message's beginning.
TEST(ServiceClientTest, OneMappingForEveryOutcome) {
  FakeService fake;
  struct Case {
    std::string name;
    FakeAnswer answer;
    // Success: the value. Failure: the code and the message, or the message's beginning.
    std::optional<nlohmann::json> value = std::nullopt;
    std::string code = "";
    std::string message = "";
    bool message_is_prefix = false;
  };
  // 10 MiB of JSON text. The expected value drops the text's first and last characters, so the
  // text is a single JSON string whose quotes are those two characters. At this size it is
  // accepted; one byte more fails with "larger than 10485760 bytes".
  const std::string cap_text = testing::json_text_of_size(10'485'760);
  // The mapping the rows pin down. 401 gives not_authenticated, and 408, 429 and 5xx give
  // api_transient. Any other error status keeps the service's string code, found under "error" or
  // at the top level, and otherwise gets api_error. The message is the service's own plus " (HTTP
  // n)", or "Brimvellion API request failed (HTTP n)" when none can be read. A success status
  // whose body cannot be used gives api_unavailable.
  const std::vector<Case> cases = {
      {"401 keeps the service's message",
       FakeAnswer::error(401, "token_expired", "token expired"),
       {},
       "not_authenticated",
       "token expired (HTTP 401)"},
      {"408",
       FakeAnswer::json(408, ""),
       {},
       "api_transient",
       "Brimvellion API request failed (HTTP 408)"},
      {"429",
       FakeAnswer::error(429, "rate_limited", "slow down"),
       {},
       "api_transient",
       "slow down (HTTP 429)"},
      {"500",
       FakeAnswer::error(500, "internal", "it broke"),
       {},
       "api_transient",
       "it broke (HTTP 500)"},
      {"503 with HTML",
       html(503),
       {},
       "api_transient",
       "Brimvellion API request failed (HTTP 503)"},
      {"the service's own code",
       FakeAnswer::error(422, "prompt_rejected", "prompt was rejected"),
       {},
       "prompt_rejected",
       "prompt was rejected (HTTP 422)"},
      {"code and message at the top level",
       FakeAnswer::json(400, R"({"code":"bad_size","message":"size not allowed"})"),
       {},
       "bad_size",
       "size not allowed (HTTP 400)"},
      {"error as a string",
       FakeAnswer::json(409, R"({"error":"conflict"})"),
       {},
       "api_error",
       "Brimvellion API request failed (HTTP 409)"},
      {"numeric code keeps the message",
       FakeAnswer::json(403, R"({"error":{"code":7,"message":"forbidden here"}})"),
       {},
       "api_error",
       "forbidden here (HTTP 403)"},
      {"error body gzip-coded",
       gzipped(FakeAnswer::error(404, "not_found", "no such thing")),
       {},
       "not_found",
       "no such thing (HTTP 404)"},
      {"error body broken off",
       with_body_mode(FakeAnswer::error(400, "bad", "bad"), FakeAnswer::BodyMode::kBreak, 5),
       {},
       "api_error",
       "Brimvellion API request failed (HTTP 400)"},
      {"empty 200",
       FakeAnswer::json(200, ""),
       {},
       "api_unavailable",
       "invalid API response: ",
       true},
      {"204", FakeAnswer::json(204, ""), {}, "api_unavailable", "invalid API response: ", true},
      {"200 not JSON", html(200), {}, "api_unavailable", "invalid API response: ", true},
      {"200 at the cap", FakeAnswer::json(200, cap_text),
       nlohmann::json(cap_text.substr(1, cap_text.size() - 2))},
      {"200 one byte over the cap",
       FakeAnswer::json(200, cap_text + " "),
       {},
       "api_unavailable",
       "could not read API response: response body is larger than 10485760 bytes"},
      {"200 at the cap, gzip-coded", gzipped(FakeAnswer::json(200, cap_text)),
       nlohmann::json(cap_text.substr(1, cap_text.size() - 2))},
      {"200 stalled",
       with_body_mode(FakeAnswer::json(200, R"({"a":1})"), FakeAnswer::BodyMode::kStall, 3),
       {},
       "api_unavailable",
       "could not read API response: transfer stalled: less than 1 byte per second for 300 ms"},
      {"200 broken off",
       with_body_mode(FakeAnswer::json(200, R"({"a":1})"), FakeAnswer::BodyMode::kBreak, 3),
       {},
       "api_unavailable",
       "could not read API response: ",
       true},
      {"bytes that are not UTF-8",
       FakeAnswer::json(200,
                        "{\"text\":\"a\xff"
                        "b\"}"),
       nlohmann::json{{"text",
                       "a\xEF\xBF\xBD"
                       "b"}}},
      {"a 3xx without a place to go counts as success", FakeAnswer::json(300, R"({"a":1})"),
       nlohmann::json{{"a", 1}}},
  };
  // Each row scripts one answer for the probe path just before its own call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", "/v1/probe", {c.answer});
    // Only the stalled row gets the short window: a 10 MiB body on a loaded machine may pause
    // longer than that without being stalled.
    const bool stalls = c.answer.body_mode == FakeAnswer::BodyMode::kStall;
    Result<nlohmann::json> result = api_get_json(fake.base_url(), "/v1/probe", kToken,
                                                 stalls ? short_stall() : ApiSettings{});
    // A success row needs no error checks, so the loop moves on.
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *c.value);
      continue;
    }
    const CoreError error = error_of(result);
    EXPECT_EQ(error.code, c.code);
    // Prefix rows end in a cause that varies, so the test only requires that something follows the
    // fixed beginning.
    if (c.message_is_prefix) {
      EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
      EXPECT_GT(error.message.size(), c.message.size()) << "the cause follows";
    } else {
      EXPECT_EQ(error.message, c.message);
    }
  }
}

// A body read to its end is all of the answer when its length was declared, it came in chunks
// (the last one included) or its status has none: a failure to parse it then carries the status,
// since the service would answer the same again. A body whose end is only the connection's close
// may have been cut short, and one that broke off was not read at all.
TEST(ServiceClientTest, AnAnswerThatDoesNotParseCarriesItsStatusOnlyWhenItCameWhole) {
  FakeService fake;
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string message;  // the beginning of the message
    long http_status;
  };
  // Sends the body with chunked transfer coding, which marks the body's end by its last chunk.
  const auto chunked = [](FakeAnswer answer) {
    answer.chunked = true;
    return answer;
  };
  // Sends no length and no chunks, so the body ends only when the connection closes.
  const auto close_delimited = [](FakeAnswer answer) {
    answer.close_delimited = true;
    return answer;
  };
  // Breaks off after 3 of the body's 7 bytes. Sent close-delimited, the read looks complete but
  // parsing fails. Sent with a length or in chunks, the read itself fails.
  const FakeAnswer cut =
      with_body_mode(FakeAnswer::json(200, R"({"a":1})"), FakeAnswer::BodyMode::kBreak, 3);
  const std::string invalid = "invalid API response: ";
  const std::string unread = "could not read API response: ";
  // An http_status of 0 means the failure carries no status, because the body might not be the
  // service's whole answer.
  const std::vector<Case> cases = {
      {"its length declared", FakeAnswer::json(200, R"({"a":)"), invalid, 200},
      {"empty", FakeAnswer::json(200, ""), invalid, 200},
      {"204", FakeAnswer::json(204, ""), invalid, 204},
      {"gzip-coded", gzipped(html(200)), invalid, 200},
      {"in chunks", chunked(FakeAnswer::json(201, R"({"a":1} x)")), invalid, 201},
      {"its end only the connection's close", close_delimited(FakeAnswer::json(200, R"({"a":)")),
       invalid, 0},
      {"cut short, its end only the connection's close", close_delimited(cut), invalid, 0},
      {"broken off", cut, unread, 0},
      {"in chunks, broken off", chunked(cut), unread, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("GET", "/v1/probe", {c.answer});
    // Default settings are used here, since no row stalls.
    const CoreError error = error_of(api_get_json(fake.base_url(), "/v1/probe", kToken));
    EXPECT_EQ(error.code, "api_unavailable");
    EXPECT_TRUE(error.message.starts_with(c.message)) << error.message;
    EXPECT_EQ(error.http_status, c.http_status);
  }
}

// Over HTTP/2 and later every body ends with its stream's own end mark (a stream that breaks off
// is a failed read), so a body read to its end is whole whatever its headers say; over HTTP/1 the
// headers must mark the end. The fake speaks HTTP/1.1 only, so the protocol's side is a table.
TEST(ServiceClientTest, AFramedAnswerIsWholeWithoutALengthOrChunks) {
  using platform::HttpHeaders;
  // framed tells whether the protocol ends each body with its own mark, as HTTP/2 does; marked is
  // the expected result.
  struct Case {
    std::string name;
    long status;
    HttpHeaders headers;
    bool framed;
    bool marked;
  };
  // Over HTTP/1, a Content-Length counts only if it is a number, chunked counts only as the last
  // coding, and a 204 has no body to cut short.
  const std::vector<Case> cases = {
      {"HTTP/2, no length", 200, {}, true, true},
      {"HTTP/2, a coding that is not chunked", 200, {{"Transfer-Encoding", "gzip"}}, true, true},
      {"HTTP/1, no length", 200, {}, false, false},
      {"HTTP/1, a length", 200, {{"Content-Length", "7"}}, false, true},
      {"HTTP/1, a length that is no number", 200, {{"Content-Length", "x"}}, false, false},
      {"HTTP/1, chunked last", 200, {{"Transfer-Encoding", "gzip, chunked"}}, false, true},
      {"HTTP/1, chunked not last", 200, {{"Transfer-Encoding", "chunked, gzip"}}, false, false},
      {"HTTP/1, 204", 204, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_end_is_marked(c.status, c.headers, c.framed), c.marked);
  }
  // The fake's HTTP/1.1 answers are not framed.
  FakeService fake;
  fake.script("GET", "/v1/probe", {FakeAnswer::json(200, "{}")});
  platform::HttpRequest request;
  request.url = fake.base_url() + "/v1/probe";
  auto stream = platform::HttpStream::open(request);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_FALSE(stream->framed());
}

TEST(ServiceClientTest, NoAnswerIsApiUnavailable) {
  // The port comes from a fake destroyed at the end of the block, so the call is expected to find
  // nothing listening there.
  int port;
  {
    FakeService gone;
    port = gone.port();
  }
  const CoreError refused =
      error_of(api_get_json("http://127.0.0.1:" + std::to_string(port), "/v1/me", kToken));
  EXPECT_EQ(refused.code, "api_unavailable");
  // Only non-emptiness is checked, because the wording of a connection failure is not fixed here.
  EXPECT_FALSE(refused.message.empty());

  FakeService fake;
  FakeAnswer silent = FakeAnswer::json(200, "{}");
  // The answer is held back far longer than the 300 ms stall window. This message lacks the "could
  // not read API response: " prefix that the stalled-body row carries.
  silent.delay = 60s;
  fake.script("GET", "/v1/slow", {silent});
  EXPECT_EQ(
      error_of(api_get_json(fake.base_url(), "/v1/slow", kToken, short_stall())),
      core_error("api_unavailable", "transfer stalled: less than 1 byte per second for 300 ms"));
}

// The posted body must be compact, with object keys sorted at every level ("alpha" before "mid"
// before "zeta", "a" before "b") and "/" left unescaped. Content-Length must equal the body's
// size.
TEST(ServiceClientTest, PostsCompactJsonInKeyOrder) {
  FakeService fake;
  fake.script("POST", "/v1/estimate", {FakeAnswer::json(200, R"({"cost":3})")});
  nlohmann::json value = {{"zeta", 1}, {"alpha", {{"b", "x/y"}, {"a", nullptr}}}, {"mid", 1.5}};
  Result<nlohmann::json> answer = api_post_json(fake.base_url(), "/v1/estimate", kToken, value);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, (nlohmann::json{{"cost", 3}}));

  const testing::FakeRequest request = fake.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"alpha":{"a":null,"b":"x/y"},"mid":1.5,"zeta":1})");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer fake-access-token");
}

// A 302 to another origin is refused before anything is sent there, so the token never reaches it.
// A 308 to a relative path stays on the same origin and is followed.
TEST(ServiceClientTest, ABearerRequestStaysWithTheService) {
  FakeService fake;
  FakeService elsewhere;
  elsewhere.script("GET", "/v1/me", {FakeAnswer::json(200, R"({"id":"x","email":"y"})")});
  fake.script("GET", "/v1/moved", {FakeAnswer::redirect(302, elsewhere.base_url() + "/v1/me")});
  fake.script("GET", "/v1/renamed", {FakeAnswer::redirect(308, "/v1/me")});

  const CoreError refused = error_of(api_get_json(fake.base_url(), "/v1/moved", kToken));
  EXPECT_EQ(refused.code, "api_unavailable");
  EXPECT_EQ(refused.message,
            "redirect to another origin refused: the request carries a credential");
  EXPECT_TRUE(elsewhere.requests().empty()) << "the token never left for the other origin";

  Result<nlohmann::json> followed = api_get_json(fake.base_url(), "/v1/renamed", kToken);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  // The id "user-1" comes from the fake's own /v1/me, not from the "x" scripted on elsewhere,
  // which proves the relative redirect stayed put.
  EXPECT_EQ((*followed)["id"], "user-1");
}

// A 502 whose body could not be read at all still maps by status alone. A 401 body of "null" holds
// no message, so the generic one is used.
TEST(ServiceClientTest, MapsAnErrorBodyThatCouldNotBeRead) {
  EXPECT_EQ(map_api_error(502, std::unexpected(std::string("broken"))),
            core_error("api_transient", "Brimvellion API request failed (HTTP 502)"));
  EXPECT_EQ(map_api_error(401, std::string("null")),
            core_error("not_authenticated", "Brimvellion API request failed (HTTP 401)"));
}

}  // namespace
}  // namespace brim
