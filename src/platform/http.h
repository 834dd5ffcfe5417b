// The program's one HTTP client, on libcurl: the requests to the maker's service, the catalog and
// bundle downloads and the updater all go through here, and nothing else includes curl.h.
//
// Every request gets a handle of its own, made for it and dropped after it, so no connection,
// cookie or setting is shared between requests. Proxies are never used (libcurl would otherwise
// read the proxy variables of the environment), only http and https are spoken, TLS is 1.2 or
// newer and checked against the system's certificate roots.
//
// Redirects are followed here rather than inside libcurl, so that each one can be judged before a
// byte goes to its target: a request that carries a credential keeps to its own origin.
//
// A transfer may be cancelled from another thread through the `HttpCancel` its options name.
//
// Threads: every function may be called from any thread; an `HttpStream` is used by one thread at
// a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brim::platform {

// The failure text of a transfer that its `HttpCancel` ended.
inline constexpr std::string_view kHttpCancelledMessage = "the transfer was cancelled";

// The largest answer read whole into memory unless a caller sets another: 10 MiB.
inline constexpr std::uint64_t kDefaultBodyCap = 10'485'760;

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header called `name`, compared without regard to letter case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// The value of a Content-Length header when it reads as an unsigned 64-bit decimal number (one
// optional leading "+", then digits only); nullopt otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// A request body made while it is sent, so that large inputs never sit in memory whole.
//
// `start` is called before anything is sent, and again whenever the body must go out from its
// first byte (a 307 or 308 redirect, a rewind); it answers the exact number of bytes that `read`
// will then give, which must be the same every time. `read` fills the front of `out` and answers
// how many bytes it wrote, 0 only once all of them were given. A failure of either ends the
// transfer before the rest of the body is sent, so the other side never sees a complete body
// that is wrong; its message is handed back as `HttpFailure::kRequestBody`.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  virtual MsgResult<std::uint64_t> start() = 0;
  virtual MsgResult<std::size_t> read(std::span<char> out) = 0;
};

// A body held in memory.
class BytesBody final : public HttpBody {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  MsgResult<std::uint64_t> start() override;
  MsgResult<std::size_t> read(std::span<char> out) override;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Which redirects a request follows.
enum class RedirectScope {
  kAnyOrigin,   // any http or https target: requests that carry no credential
  kSameOrigin,  // only its own origin (so never from https to http): requests with a credential
  // Only https targets, on every hop; plain http only to a loopback host, and only for a request
  // first sent over plain http to a loopback host (a test's server): the updater's requests.
  kHttpsOnly,
};

// A floor under the speed of a body: less than `bytes_per_second` on average over the last
// `window` ends the transfer.
struct HttpRateFloor {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

class HttpCancelWatch;

// Ends transfers from another thread: every transfer whose options name it stops within moments
// of `cancel` (the wait on its connection is woken), and one that begins afterwards fails before
// it connects. There is no undoing it. Shared by the transfers and whoever cancels them; any
// thread.
class HttpCancel {
 public:
  HttpCancel() = default;
  HttpCancel(const HttpCancel&) = delete;
  HttpCancel& operator=(const HttpCancel&) = delete;

  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class HttpCancelWatch;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::vector<void*> waiting_;  // the libcurl multi handles of the transfers running now
};

struct HttpOptions {
  std::chrono::seconds connect_timeout{30};
  // How many redirects (301, 302, 303, 307, 308) are followed; one more is a transport failure.
  // With 0 a redirect is the final answer and is handed over like any other.
  int max_redirects = 5;
  RedirectScope redirect_scope = RedirectScope::kAnyOrigin;
  // The codings offered in `Accept-Encoding` and decoded; nullopt offers none and hands the body
  // over exactly as it was sent.
  std::optional<std::string> accept_encoding = "gzip";
  // The transfer fails when less than one byte per second moved over the last window of this
  // length, whether the request was being sent or the answer awaited or read. The header bytes
  // of interim (1xx) answers do not count as moving, nor does the time in which a stream's reader
  // left it paused.
  std::chrono::milliseconds stall_window{std::chrono::seconds(300)};
  // A bound on the whole exchange, redirects included; none when unset. (For a request under
  // `upload_rate_floor`, from when its body was sent.)
  std::optional<std::chrono::milliseconds> overall_timeout;
  // A bound on the time until the final answer's status and headers are in, redirects included;
  // none when unset. The body is then bound by the other rules only. (For a request under
  // `upload_rate_floor`, from when its body was sent.)
  std::optional<std::chrono::milliseconds> headers_timeout;
  // Applied to the body once the final answer's headers are in (paused time not counted); none
  // when unset.
  std::optional<HttpRateFloor> body_rate_floor;
  // For a request that sends files, whose upload may take longer than any fixed bound: while set,
  // its request body keeps to this floor as it goes out (besides the stall window), and
  // `overall_timeout` and `headers_timeout` start only once the body's last byte was handed to
  // the connection (what the system still buffers then counts against them), or once the final
  // answer's headers came in before that. After a redirect the time already counted goes on.
  // A request without a body, or with an empty one, is bound as if it were unset.
  std::optional<HttpRateFloor> upload_rate_floor;
  // `http_fetch` reads at most this many bytes of a body; more is a reading failure.
  std::uint64_t body_cap = kDefaultBodyCap;
  // What can end the transfer early; none when unset.
  std::shared_ptr<HttpCancel> cancel;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given; libcurl adds Host, and Content-Length when there is a body.
  HttpHeaders headers;
  // Without an `Accept` in `headers`, libcurl sends "Accept: */*"; false sends none at all.
  bool default_accept = true;
  // None for a request without a body.
  std::shared_ptr<HttpBody> body;
};

// Why a request got no answer that can be used.
struct HttpFailure {
  enum class Kind {
    // No usable answer: name resolution, connection, TLS, a time-out or stall before the status
    // and headers, a malformed answer, a redirect that may not be followed or one too many.
    kTransport,
    // The request body could not be made; the message is the body's own.
    kRequestBody,
    // The transfer's `HttpCancel` ended it before the status and headers were in.
    kCancelled,
  };
  Kind kind = Kind::kTransport;
  std::string message;

  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

// An answer whose status and headers arrived, with its body read whole.
struct HttpResponse {
  long status = 0;
  // See HttpStream::framed.
  bool framed = false;
  HttpHeaders headers;
  // Where the answer came from, after the redirects that were followed.
  std::string url;
  // The body as delivered (decoded when a coding was offered), or why it could not be read to
  // its end: a broken connection, a stall, or more than the cap.
  MsgResult<std::string> body;
};

// Sends the request and reads the answer's body into memory.
HttpResult<HttpResponse> http_fetch(HttpRequest request, const HttpOptions& options = {});

// An answer whose body the caller pulls piece by piece, so that a download never has to fit in
// memory. `open` returns once the final answer's status and headers are in; `read` moves the
// transfer on. Dropping the stream ends the transfer.
class HttpStream {
 public:
  static HttpResult<HttpStream> open(HttpRequest request, const HttpOptions& options = {});

  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  long status() const;
  // Whether the protocol marks the end of every body itself (HTTP/2 and later: a stream that
  // breaks off is a failed read), so that a body read to its end is all of it whatever the
  // headers say. An HTTP/1 body is whole for sure only when its length or chunks mark its end.
  bool framed() const;
  const HttpHeaders& headers() const;
  const std::string& url() const;

  // Fills the front of `out` with the next bytes of the body; 0 at its end. A broken connection or
  // a stall is a failure with libcurl's description; once the transfer's `HttpCancel` was
  // cancelled, every read fails with `kHttpCancelledMessage`.
  MsgResult<std::size_t> read(std::span<char> out);
  // Whether the transfer's `HttpCancel` ended it.
  bool cancelled() const;

  // The rest of the body, if it is at most `cap` bytes; otherwise a failure after reading one
  // byte more than the cap.
  MsgResult<std::string> read_rest(std::uint64_t cap);

 private:
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of a failed read of more than `cap` bytes.
std::string oversized_body_message(std::uint64_t cap);

}  // namespace brim::platform
