/*
 * Runs http_fetch and HttpStream against local fake servers. The tests check that proxy variables
 * are ignored, gzip is offered and decoded, and the body cap counts decoded bytes. They check that
 * large coded bodies pass through bounded memory, and that stalls, slow bodies, header timeouts
 * and cancels end transfers with fixed messages. Redirects follow browser rules within a count and
 * an origin scope, and a failing request body never arrives whole. http_fetch reads the whole
 * answer into an HttpResponse, keeping a body failure after the status inside its body field.
 * HttpStream::open returns once the headers are in and hands the body out through read and
 * read_rest.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_redirect.h"
#include "support/expect.h"
#include "support/fake_service.h"
#include "support/fake_service_trickle.h"
#include "support/fake_service_zip.h"
#include "support/temp_dir.h"

namespace brim::platform {

// Lets gtest print an HttpFailure in failed expectations, with its kind and message. Any kind
// other than transport or request body prints as cancelled.
void PrintTo(const HttpFailure& failure, std::ostream* out) {
  *out << (failure.kind == HttpFailure::Kind::kTransport     ? "transport: "
           : failure.kind == HttpFailure::Kind::kRequestBody ? "request body: "
                                                             : "cancelled: ")
       << failure.message;
}

namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;
using testing::json_text_of_size;
using testing::ScopedEnv;

// Builds a request with only its URL set; every other field keeps its default.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The text/plain Content-Type is what the redirect test watches disappear when a 303 or 302 turns
// the POST into a GET.
HttpRequest post(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "text/plain"});
  request.body = std::make_shared<BytesBody>(std::move(body));
  return request;
}

// A port nothing listens on: one that a fake held and gave back.
int dead_port() {
  // The fake holds a port and gives it back when it goes out of scope at the return. Nothing then
  // listens on the number until someone binds it again.
  FakeService fake;
  return fake.port();
}

// A 300 ms stall window keeps the stall tests quick; the expected messages quote this figure.
HttpOptions short_stall() {
  HttpOptions options;
  options.stall_window = 300ms;
  return options;
}

// Every proxy variable, in lower and upper case, names a port nothing listens on, and both
// no-proxy variables are unset. A fetch through a proxy would therefore fail to connect, so
// success shows the request went straight to the fake.
TEST(HttpTest, GoesDirectWhateverTheProxyVariablesSay) {
  FakeService fake;
  fake.script("GET", "/plain", {FakeAnswer::json(200, R"({"ok":true})")});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port());
  ScopedEnv http_proxy("http_proxy", proxy);
  ScopedEnv https_proxy("HTTPS_PROXY", proxy);
  ScopedEnv all_proxy("ALL_PROXY", proxy);
  ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  ScopedEnv no_proxy_lower("no_proxy", std::nullopt);

  HttpResult<HttpResponse> response = http_fetch(get(fake.base_url() + "/plain"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");

  // What goes out besides: gzip offered exactly so, no wait for "100 Continue", no agent.
  ASSERT_EQ(fake.requests().size(), 1u);
  const testing::FakeRequest request = fake.requests()[0];
  EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  EXPECT_EQ(request.header("User-Agent"), std::nullopt);
}

// The fake sends gzip whether or not it was offered. With the default options, gzip is offered and
// the body comes back decoded. With accept_encoding cleared, no header goes out and the body is
// kept as sent, starting with the gzip header bytes.
TEST(HttpTest, DecodesGzipOnlyWhenItWasOffered) {
  FakeService fake;
  FakeAnswer coded = FakeAnswer::json(200, std::string(5000, 'x'));
  coded.gzip = true;
  fake.script("GET", "/coded", {coded});

  HttpResult<HttpResponse> decoded = http_fetch(get(fake.base_url() + "/coded"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->body, std::string(5000, 'x'));

  HttpOptions plain;
  plain.accept_encoding = std::nullopt;
  HttpResult<HttpResponse> raw = http_fetch(get(fake.base_url() + "/coded"), plain);
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  ASSERT_TRUE(raw->body.has_value());
  EXPECT_TRUE(raw->body->starts_with("\x1f\x8b")) << "the gzip bytes as sent";
  EXPECT_EQ(fake.requests().back().header("Accept-Encoding"), std::nullopt);
}

// With a cap of 1000, a body of 1000 bytes fits and 1001 does not, whether coded or not, so the
// cap applies after decoding. An oversized body still yields a response; only its body field holds
// the error.
TEST(HttpTest, BodyCapCountsTheDecodedBytes) {
  FakeService fake;
  struct Case {
    std::string name;
    std::size_t size;
    bool gzip;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"at the cap", 1000, false, true},
      {"one byte over", 1001, false, false},
      {"at the cap, coded", 1000, true, true},
      {"one byte over, coded", 1001, true, false},
  };
  HttpOptions options;
  options.body_cap = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnswer answer = FakeAnswer::json(200, std::string(c.size, 'b'));
    answer.gzip = c.gzip;
    fake.script("GET", "/sized", {answer});
    HttpResult<HttpResponse> response = http_fetch(get(fake.base_url() + "/sized"), options);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    if (c.fits) {
      EXPECT_EQ(response->body, std::string(c.size, 'b'));
    } else {
      EXPECT_EQ(error_of(response->body), "response body is larger than 1000 bytes");
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// True under AddressSanitizer or ThreadSanitizer, where the bomb test stops before its memory
// checks.
constexpr bool kHttpTestSanitized = true;
#else
constexpr bool kHttpTestSanitized = false;
#endif

// Starts a new measure of the process's peak resident memory.
void http_test_reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's peak resident memory since the last reset, in bytes.
std::uint64_t http_test_peak() {
  // Takes the VmHWM line of /proc/self/status and turns its kB figure into bytes. For example,
  // "VmHWM:   20480 kB" gives 20480 × 1024 = 20971520. The result is 0 if the line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(6) drops "VmHWM:". stoull skips the spaces that follow and stops at " kB".
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// An answer of 1 GiB of zeros, gzip-coded into about 1 MB.
FakeAnswer http_test_zero_bomb() {
  // The body is gzip-coded zeros, so its Content-Encoding header is set by hand. Holding it in
  // shared_body lets the fake hand it out without copying.
  FakeAnswer bomb;
  bomb.shared_body = std::make_shared<const std::string>(testing::gzip_of_zeros(1ull << 30));
  bomb.headers.emplace_back("Content-Encoding", "gzip");
  return bomb;
}

// Read whole under the default cap, the bomb is refused as oversized while peak memory stays under
// 100 MiB, so decoding stopped near the cap. Streamed, every one of its 1 GiB of zeros is read in
// 64 KiB pieces, again under 100 MiB.
TEST(HttpTest, ACodedAnswerNeverInflatesPastWhatIsRead) {
  FakeService fake;
  fake.script("GET", "/bomb", {http_test_zero_bomb()});

  // Read whole: refused as soon as the decoded bytes pass the cap.
  http_test_reset_peak();
  HttpResult<HttpResponse> whole = http_fetch(get(fake.base_url() + "/bomb"));
  const std::uint64_t fetch_peak = http_test_peak();
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(error_of(whole->body), oversized_body_message(kDefaultBodyCap));
  // Under the sanitizers memory is not the program's own to measure, and 1 GiB is slow to pass.
  if (kHttpTestSanitized) return;
  // 100u << 20 is 104857600 bytes, 100 MiB.
  EXPECT_LT(fetch_peak, 100u << 20);

  // Streamed: the transfer waits for the reader, so all of it passes through little memory.
  http_test_reset_peak();
  HttpResult<HttpStream> stream = HttpStream::open(get(fake.base_url() + "/bomb"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  bool zeros = true;
  for (;;) {
    MsgResult<std::size_t> n = stream->read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    total += *n;
    // Only the first *n bytes are checked, since read fills no more of the buffer than that.
    zeros = zeros && std::all_of(buffer.begin(), buffer.begin() + static_cast<long>(*n),
                                 [](char c) { return c == 0; });
  }
  const std::uint64_t stream_peak = http_test_peak();
  EXPECT_EQ(total, 1ull << 30);
  EXPECT_TRUE(zeros);
  EXPECT_LT(stream_peak, 100u << 20);
  // Shifting by 20 turns both byte counts into MiB for the log.
  std::printf("peak resident memory: %llu MB reading whole, %llu MB streamed\n",
              static_cast<unsigned long long>(fetch_peak >> 20),
              static_cast<unsigned long long>(stream_peak >> 20));
}

// The reader sleeps 1.5 s, past the 1 s window, after its first read. The later reads must still
// succeed, because time during which the reader holds the transfer back is not counted as a stall.
TEST(HttpTest, ThePausedTimeOfAStreamIsNoStall) {
  FakeService fake;
  FakeAnswer big;
  // Shared, so that the fake hands the body out without copying it (copies of 32 MiB made it
  // slow to answer on a busy machine, past the stall window).
  big.shared_body = std::make_shared<const std::string>(32 << 20, 'p');
  big.content_type = "application/octet-stream";
  fake.script("GET", "/big", {big});

  // A window of a whole second, so that a busy machine's slow answer is not taken for a stall.
  HttpOptions options;
  options.stall_window = 1s;
  HttpResult<HttpStream> stream = HttpStream::open(get(fake.base_url() + "/big"), options);
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  std::vector<char> buffer(65536);
  // The first read makes sure the body has begun to flow before the pause.
  ASSERT_TRUE(stream->read(buffer).has_value());
  // The reader takes its time, past the window; the transfer stood paused meanwhile.
  std::this_thread::sleep_for(1500ms);
  std::uint64_t total = 0;
  for (;;) {
    MsgResult<std::size_t> n = stream->read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_GT(total, 0u);
}

// With a 300 ms window, an answer delayed 60 s fails as a transport stall before any status line
// arrives, and a 200 ms overall bound ends the same exchange too. A body that sends 10 of its 100
// bytes and then goes silent still opens as a stream, but read_rest fails with the stall message.
// A body cut after 10 bytes leaves http_fetch with status 200 and no body.
TEST(HttpTest, StallsAndBreaksEndTheTransfer) {
  FakeService fake;
  FakeAnswer late = FakeAnswer::json(200, "{}");
  late.delay = 60s;  // the fake's end cuts it short
  FakeAnswer stalled = FakeAnswer::json(200, std::string(100, 's'));
  stalled.body_mode = FakeAnswer::BodyMode::kStall;
  stalled.sent_before_fault = 10;
  FakeAnswer broken = FakeAnswer::json(200, std::string(100, 'b'));
  broken.body_mode = FakeAnswer::BodyMode::kBreak;
  broken.sent_before_fault = 10;
  fake.script("GET", "/late", {late});
  fake.script("GET", "/stalled", {stalled});
  fake.script("GET", "/broken", {broken});

  // No status line within the window: no answer at all.
  HttpResult<HttpResponse> no_answer = http_fetch(get(fake.base_url() + "/late"), short_stall());
  EXPECT_EQ(error_of(no_answer).kind, HttpFailure::Kind::kTransport);
  EXPECT_EQ(error_of(no_answer).message,
            "transfer stalled: less than 1 byte per second for 300 ms");

  // The overall bound ends an exchange that keeps within the stall window.
  HttpOptions bounded;
  bounded.overall_timeout = 200ms;
  // Only the kind is checked here, not the message.
  EXPECT_EQ(error_of(http_fetch(get(fake.base_url() + "/late"), bounded)).kind,
            HttpFailure::Kind::kTransport);

  // The stream is open as soon as the headers are in, although the body never ends.
  HttpResult<HttpStream> stream =
      HttpStream::open(get(fake.base_url() + "/stalled"), short_stall());
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(find_header(stream->headers(), "content-length"), "100");
  // The limit of 1000 is above the declared 100 bytes, so only the stall can end this read.
  MsgResult<std::string> rest = stream->read_rest(1000);
  EXPECT_EQ(error_of(rest), "transfer stalled: less than 1 byte per second for 300 ms");

  HttpResult<HttpResponse> cut = http_fetch(get(fake.base_url() + "/broken"));
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  EXPECT_EQ(cut->status, 200);
  EXPECT_FALSE(cut->body.has_value());
}

// The interim server sends "102 Processing" every 100 ms and never a final answer. The drip server
// sends 2 bytes every 50 ms, which is 40 bytes a second, of a 700-byte JSON body.
TEST(HttpTest, InterimAnswersAndDripsAreNoProgress) {
  using testing::FakeTrickleServer;
  FakeTrickleServer interim({FakeTrickleServer::Mode::kInterimForever, 100ms});
  FakeTrickleServer drip({FakeTrickleServer::Mode::kDrip, 50ms, json_text_of_size(700), 2});
  using Clock = std::chrono::steady_clock;

  // "102 Processing" every 100 ms is silence to the stall watch. (The overall bound only keeps a
  // failure of this test short.)
  HttpOptions stall = short_stall();
  stall.overall_timeout = 10s;
  Clock::time_point start = Clock::now();
  HttpResult<HttpResponse> stalled = http_fetch(get(interim.base_url() + "/x"), stall);
  EXPECT_EQ(error_of(stalled),
            (HttpFailure{HttpFailure::Kind::kTransport,
                         "transfer stalled: less than 1 byte per second for 300 ms"}));
  // Finishing well under 5 s shows the stall window ended it, not the 10 s overall bound.
  EXPECT_LT(Clock::now() - start, 5s);

  // The bound on the wait for the final status and headers.
  HttpOptions headers;
  // The interim answers never bring a final status, so headers_timeout ends the wait with "no
  // answer within 400 ms".
  headers.headers_timeout = 400ms;
  headers.overall_timeout = 10s;
  start = Clock::now();
  HttpResult<HttpResponse> unanswered = http_fetch(get(interim.base_url() + "/x"), headers);
  EXPECT_EQ(error_of(unanswered),
            (HttpFailure{HttpFailure::Kind::kTransport, "no answer within 400 ms"}));
  EXPECT_LT(Clock::now() - start, 5s);

  // A body of 40 bytes a second is below a floor of 1000, though never silent.
  HttpOptions floor;
  // A body that delivers fewer than 1000 bytes a second over 500 ms fails. The stream still opens
  // with status 200, because the floor applies to the body.
  floor.body_rate_floor = HttpRateFloor{1000, 500ms};
  floor.overall_timeout = 10s;
  HttpResult<HttpStream> slow = HttpStream::open(get(drip.base_url() + "/x"), floor);
  ASSERT_TRUE(slow.has_value()) << slow.error().message;
  EXPECT_EQ(slow->status(), 200);
  EXPECT_EQ(error_of(slow->read_rest(1000)),
            "transfer too slow: less than 1000 bytes per second over 500 ms");

  // Without the floor, the drip ends whole.
  HttpOptions patient;
  // 50 bytes every 1 ms delivers the 700 bytes in about 14 ms, and the default options accept the
  // whole body.
  FakeTrickleServer quick({FakeTrickleServer::Mode::kDrip, 1ms, json_text_of_size(700), 50});
  HttpResult<HttpResponse> whole = http_fetch(get(quick.base_url() + "/x"), patient);
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body, json_text_of_size(700));
}

// A cancel from another thread ends a transfer wherever it waits (for the status and headers, or
// in the middle of the body) within moments, though neither the stall window nor a deadline would
// end it for minutes; a transfer that begins after it fails before it connects.
TEST(HttpTest, ACancelEndsTheTransferWhereverItWaits) {
  using testing::FakeTrickleServer;
  using Clock = std::chrono::steady_clock;
  FakeTrickleServer interim({FakeTrickleServer::Mode::kInterimForever, 100ms});
  FakeTrickleServer drip({FakeTrickleServer::Mode::kDrip, 100ms, json_text_of_size(100'000), 2});
  // Both entry points report a cancel with this exact kind and message.
  const HttpFailure cancelled{HttpFailure::Kind::kCancelled, "the transfer was cancelled"};
  // Cancels once `server` holds a connection, and answers how long the transfer took after that.
  const auto cancel_when_connected = [](const FakeTrickleServer& server, HttpCancel& cancel,
                                        int connections, std::future<void>& transfer) {
    // Polls every 10 ms, for up to 30 s, until the server holds the expected number of
    // connections. It then cancels, waits up to 30 s for the transfer's thread, and returns the
    // time since the cancel. Callers require that time to be under 2 s.
    const Clock::time_point waited = Clock::now();
    while (server.connections() < connections && Clock::now() - waited < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.connections(), connections);
    const Clock::time_point cancelled_at = Clock::now();
    cancel.cancel();
    EXPECT_EQ(transfer.wait_for(30s), std::future_status::ready);
    return Clock::now() - cancelled_at;
  };

  {
    SCOPED_TRACE("waiting for the headers");
    HttpOptions options;
    options.cancel = std::make_shared<HttpCancel>();
    options.overall_timeout = 60s;  // only keeps a failure of this test short
    std::optional<HttpResult<HttpStream>> opened;
    // Opening blocks waiting for headers that never come, so it runs on its own thread. opened is
    // written there and read only after the future is ready.
    std::future<void> transfer = std::async(std::launch::async, [&] {
      opened = HttpStream::open(get(interim.base_url() + "/x"), options);
    });
    EXPECT_LT(cancel_when_connected(interim, *options.cancel, 1, transfer), 2s);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(error_of(*opened), cancelled);
  }
  {
    SCOPED_TRACE("reading the body");
    HttpOptions options;
    options.cancel = std::make_shared<HttpCancel>();
    options.overall_timeout = 60s;
    // The drip server sends its headers, so the stream opens here. At 2 bytes per 100 ms, its
    // 100000 bytes would take about 5000 s, so only the cancel ends read_rest in time.
    HttpResult<HttpStream> stream = HttpStream::open(get(drip.base_url() + "/x"), options);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    EXPECT_FALSE(stream->cancelled());
    std::optional<MsgResult<std::string>> body;
    std::future<void> transfer =
        std::async(std::launch::async, [&] { body = stream->read_rest(1'000'000); });
    EXPECT_LT(cancel_when_connected(drip, *options.cancel, 1, transfer), 2s);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(error_of(*body), "the transfer was cancelled");
    EXPECT_TRUE(stream->cancelled());
    char byte = 0;
    // Once cancelled, the stream keeps failing with the same message on any later read.
    EXPECT_EQ(error_of(stream->read(std::span<char>(&byte, 1))), "the transfer was cancelled");

    // Afterwards nothing more is sent.
    EXPECT_EQ(error_of(HttpStream::open(get(drip.base_url() + "/x"), options)), cancelled);
    EXPECT_EQ(error_of(http_fetch(get(drip.base_url() + "/x"), options)), cancelled);
    EXPECT_EQ(drip.connections(), 1);
  }
  {
    SCOPED_TRACE("a cancel never used");
    HttpOptions options;
    options.cancel = std::make_shared<HttpCancel>();
    // An HttpCancel that is never triggered leaves an ordinary fetch whole.
    FakeTrickleServer quick({FakeTrickleServer::Mode::kDrip, 1ms, json_text_of_size(700), 50});
    HttpResult<HttpResponse> whole = http_fetch(get(quick.base_url() + "/x"), options);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->body, json_text_of_size(700));
  }
}

TEST(HttpTest, StreamHandsTheBodyOverInPieces) {
  FakeService fake;
  std::string media(300'000, '\0');
  // i × 7 taken as a char runs through every byte value, NUL included, so the body is binary
  // throughout.
  for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i * 7);
  FakeAnswer answer;
  answer.body = media;
  answer.content_type = "video/mp4";
  fake.script("GET", "/media", {answer});

  HttpResult<HttpStream> stream = HttpStream::open(get(fake.base_url() + "/media"));
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_EQ(find_header(stream->headers(), "Content-Type"), "video/mp4");
  std::string received;
  std::vector<char> buffer(1000);
  // Each read returns at most the buffer's 1000 bytes, and the pieces joined must equal the body.
  for (;;) {
    MsgResult<std::size_t> n = stream->read(buffer);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
    ASSERT_LE(*n, buffer.size());
    received.append(buffer.data(), *n);
  }
  EXPECT_EQ(received, media);
  EXPECT_EQ(stream->read(buffer), 0u) << "the end stays the end";
}

// A 307 repeats the POST, body included, to a relative Location resolved against the request URL,
// and url records the final address. A 303 and a 302 both turn the POST into a GET with no body
// and no Content-Type.
TEST(HttpTest, FollowsRedirectsTheWayBrowsersDo) {
  FakeService fake;
  const std::string base = fake.base_url();
  fake.script("POST", "/keep", {FakeAnswer::redirect(307, "/kept")});
  fake.script("POST", "/kept", {FakeAnswer::json(200, "kept")});
  fake.script("POST", "/see-other", {FakeAnswer::redirect(303, base + "/seen")});
  fake.script("GET", "/seen", {FakeAnswer::json(200, "seen")});
  fake.script("POST", "/found", {FakeAnswer::redirect(302, "/seen")});

  HttpResult<HttpResponse> kept = http_fetch(post(base + "/keep", "payload"));
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->body, "kept");
  EXPECT_EQ(kept->url, base + "/kept");
  // requests_to picks out only the requests made to that path.
  ASSERT_EQ(fake.requests_to("/kept").size(), 1u);
  EXPECT_EQ(fake.requests_to("/kept")[0].body, "payload") << "307 sends the body again";
  EXPECT_TRUE(fake.requests_to("/kept")[0].complete);

  for (const std::string path : {"/see-other", "/found"}) {
    SCOPED_TRACE(path);
    HttpResult<HttpResponse> seen = http_fetch(post(base + path, "payload"));
    ASSERT_TRUE(seen.has_value()) << seen.error().message;
    EXPECT_EQ(seen->body, "seen");
    const testing::FakeRequest last = fake.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.body, "");
    EXPECT_EQ(last.header("Content-Type"), std::nullopt);
  }
}

// From /hop1 to /hop6 takes 5 redirects, which is allowed; from /hop0 it takes 6, which fails.
// With max_redirects at 0, the first 302 itself comes back as the response, with its Location
// header.
TEST(HttpTest, RedirectLimitAndNoFollowing) {
  FakeService fake;
  const std::string base = fake.base_url();
  for (int i = 0; i < 6; ++i) {
    fake.script("GET", "/hop" + std::to_string(i),
                {FakeAnswer::redirect(302, "/hop" + std::to_string(i + 1))});
  }
  fake.script("GET", "/hop6", {FakeAnswer::json(200, "end")});

  HttpResult<HttpResponse> five = http_fetch(get(base + "/hop1"));
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(five->body, "end");

  HttpResult<HttpResponse> six = http_fetch(get(base + "/hop0"));
  EXPECT_EQ(error_of(six),
            (HttpFailure{HttpFailure::Kind::kTransport, "Maximum (5) redirects followed"}));

  HttpOptions none;
  none.max_redirects = 0;
  HttpResult<HttpResponse> first = http_fetch(get(base + "/hop0"), none);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(find_header(first->headers, "Location"), "/hop1");
}

// Under kSameOrigin, a request with an Authorization header is refused a redirect to the other
// fake, which has another port and so another origin. The refusal comes before anything is sent,
// as elsewhere saw no request. A redirect within the origin is followed, and the header goes out
// again.
TEST(HttpTest, ACredentialKeepsToItsOrigin) {
  FakeService fake;
  FakeService elsewhere;
  elsewhere.script("GET", "/target", {FakeAnswer::json(200, "elsewhere")});
  fake.script("GET", "/away", {FakeAnswer::redirect(302, elsewhere.base_url() + "/target")});
  fake.script("GET", "/home", {FakeAnswer::redirect(302, fake.base_url() + "/target")});
  fake.script("GET", "/target", {FakeAnswer::json(200, "home")});

  HttpOptions credential;
  credential.redirect_scope = RedirectScope::kSameOrigin;
  HttpRequest away = get(fake.base_url() + "/away");
  away.headers.push_back({"Authorization", "Bearer secret"});
  HttpResult<HttpResponse> refused = http_fetch(away, credential);
  EXPECT_EQ(error_of(refused).kind, HttpFailure::Kind::kTransport);
  EXPECT_EQ(error_of(refused).message,
            "redirect to another origin refused: the request carries a credential");
  EXPECT_TRUE(elsewhere.requests().empty());

  HttpRequest home = get(fake.base_url() + "/home");
  home.headers.push_back({"Authorization", "Bearer secret"});
  HttpResult<HttpResponse> followed = http_fetch(home, credential);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->body, "home");
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer secret");

  // Without a credential the other origin is fine.
  HttpResult<HttpResponse> open = http_fetch(get(fake.base_url() + "/away"));
  ASSERT_TRUE(open.has_value()) << open.error().message;
  EXPECT_EQ(open->body, "elsewhere");
}

TEST(HttpTest, RedirectJudgement) {
  struct Case {
    std::string from;
    std::string to;
    RedirectScope scope;
    bool allowed;
  };
  const auto same = RedirectScope::kSameOrigin;
  const auto any = RedirectScope::kAnyOrigin;
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com/v1/x", same, true},
      {"https://api.example.com", "https://API.example.com:443/v1/x", same, true},
      {"http://localhost:8080", "http://localhost:8080/a", same, true},
      {"https://api.example.com", "http://api.example.com/v1/x", same, false},
      {"https://api.example.com", "https://api.example.com:8443/v1/x", same, false},
      {"https://api.example.com", "https://cdn.example.com/v1/x", same, false},
      {"http://127.0.0.1:8080", "http://localhost:8080/a", same, false},
      {"https://api.example.com", "http://api.example.com/v1/x", any, true},
      {"https://api.example.com", "https://cdn.example.com/x", any, true},
      {"https://api.example.com", "ftp://api.example.com/x", any, false},
      {"https://api.example.com", "file:///etc/passwd", any, false},
      {"https://api.example.com", "https://exa mple.com/", any, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(check_redirect(c.from, c.to, c.scope).has_value(), c.allowed);
  }
}

// A body whose making fails on its start or after some bytes.
class FailingBody : public HttpBody {
 public:
  // start either fails with "input is gone" or declares 1000000 bytes. read then supplies 300000
  // 'x' bytes in all and fails on the next call, so the upload stops well short of its declared
  // length.
  explicit FailingBody(bool fail_at_start) : fail_at_start_(fail_at_start) {}
  MsgResult<std::uint64_t> start() override {
    if (fail_at_start_) return std::unexpected(std::string("input is gone"));
    // start resets the count, so each start supplies the 300000 bytes from the beginning.
    sent_ = 0;
    return 1'000'000;
  }
  MsgResult<std::size_t> read(std::span<char> out) override {
    if (sent_ >= 300'000) return std::unexpected(std::string("input went away"));
    // Takes no more than the buffer holds and no more than remains of the 300000.
    const std::size_t n = std::min<std::size_t>(out.size(), 300'000 - sent_);
    std::fill_n(out.data(), n, 'x');
    sent_ += n;
    return n;
  }

 private:
  bool fail_at_start_;
  std::size_t sent_ = 0;
};

// Both failures are kRequestBody and carry the body's own message. The failed start sends no
// request at all. The midway failure leaves one request at the fake, incomplete and short of the
// declared million bytes.
TEST(HttpTest, ABodyThatFailsNeverArrivesWhole) {
  FakeService fake;
  HttpRequest before = post(fake.base_url() + "/upload", "");
  before.body = std::make_shared<FailingBody>(true);
  EXPECT_EQ(error_of(http_fetch(before)),
            (HttpFailure{HttpFailure::Kind::kRequestBody, "input is gone"}));

  HttpRequest midway = post(fake.base_url() + "/upload", "");
  midway.body = std::make_shared<FailingBody>(false);
  EXPECT_EQ(error_of(http_fetch(midway)),
            (HttpFailure{HttpFailure::Kind::kRequestBody, "input went away"}));

  // Gives the fake up to 10 s to have seen a request.
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  const std::vector<testing::FakeRequest> seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u) << "the failed start sent nothing";
  EXPECT_FALSE(seen[0].complete);
  EXPECT_LT(seen[0].body.size(), 1'000'000u);
}

// A refused connection is a transport failure with a message, and so is an ftp URL.
TEST(HttpTest, NoAnswerIsATransportFailure) {
  HttpResult<HttpResponse> refused =
      http_fetch(get("http://127.0.0.1:" + std::to_string(dead_port()) + "/x"));
  EXPECT_EQ(error_of(refused).kind, HttpFailure::Kind::kTransport);
  EXPECT_FALSE(error_of(refused).message.empty());

  HttpResult<HttpResponse> scheme = http_fetch(get("ftp://127.0.0.1/x"));
  EXPECT_EQ(error_of(scheme).kind, HttpFailure::Kind::kTransport);
}

}  // namespace
}  // namespace brim::platform
