#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/http_redirect.h"

namespace brim::platform {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl's global state is set up once, before the first handle; it is never torn down, since
// other threads may still be sending when the process ends.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

HttpFailure transport_failure(std::string message) {
  return HttpFailure{HttpFailure::Kind::kTransport, std::move(message)};
}

}  // namespace

// Enrols the libcurl multi handle of a running transfer with its cancel, for the transfer's
// life, so that a cancel wakes the transfer's wait on its connection.
class HttpCancelWatch {
 public:
  static void add(HttpCancel& cancel, CURLM* multi) {
    std::lock_guard lock(cancel.mutex_);
    cancel.waiting_.push_back(multi);
  }
  // Afterwards no wake-up reaches the handle, which may then be cleaned up.
  static void remove(HttpCancel& cancel, CURLM* multi) {
    std::lock_guard lock(cancel.mutex_);
    std::erase(cancel.waiting_, multi);
  }
};

void HttpCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  // A transfer that checks the flag after this wakes at once from its next wait, since the
  // wake-up is kept until it is taken.
  std::lock_guard lock(mutex_);
  for (void* multi : waiting_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

// Watches the bytes a transfer moved (outside the file's unnamed namespace: the stream's state
// holds it): `below` is true once, over the whole last window, fewer
// than `per_second` bytes a second moved on average. Samples are kept a sixteenth of the window
// apart, with one from at or before the window's start.
class HttpRateWatch {
 public:
  HttpRateWatch(std::chrono::milliseconds window, std::uint64_t per_second)
      : window_(std::max(window, std::chrono::milliseconds(1))), per_second_(per_second) {}

  bool started() const { return since_.has_value(); }
  void start(Clock::time_point now, std::int64_t moved) {
    since_ = now;
    samples_.emplace_back(now, moved);
  }
  bool below(Clock::time_point now, std::int64_t moved) {
    if (!since_) return false;
    if (now - samples_.back().first >= window_ / 16) samples_.emplace_back(now, moved);
    while (samples_.size() > 1 && samples_[1].first <= now - window_) samples_.pop_front();
    if (now - *since_ < window_) return false;
    const std::int64_t needed = static_cast<std::int64_t>(per_second_) * window_.count();
    return (moved - samples_.front().second) * 1000 < needed;
  }
  // Time in which the transfer stood paused by its reader does not count.
  void shift(Clock::duration stood) {
    if (since_) *since_ += stood;
    for (auto& sample : samples_) sample.first += stood;
  }
  std::chrono::milliseconds window() const { return window_; }

 private:
  std::chrono::milliseconds window_;
  std::uint64_t per_second_;
  std::optional<Clock::time_point> since_;
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

namespace {

// The least a stream holds for its reader before it pauses.
constexpr std::size_t kHttpReadAhead = 4 << 20;

// "{n} s" for whole seconds, else "{n} ms".
std::string http_duration_text(std::chrono::milliseconds duration) {
  return duration.count() % 1000 == 0 ? fmt::format("{} s", duration.count() / 1000)
                                      : fmt::format("{} ms", duration.count());
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& header : headers) {
    if (iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::string oversized_body_message(std::uint64_t cap) {
  return fmt::format("response body is larger than {} bytes", cap);
}

MsgResult<std::uint64_t> BytesBody::start() {
  pos_ = 0;
  return bytes_.size();
}

MsgResult<std::size_t> BytesBody::read(std::span<char> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

// One exchange on one easy handle, driven through a multi handle of its own so that the caller
// decides when the transfer moves on.
struct HttpStream::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  bool added = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::shared_ptr<HttpBody> body;
  std::uint64_t body_length = 0;
  std::uint64_t body_sent = 0;
  std::optional<std::string> body_error;

  HttpHeaders headers;
  long status = 0;
  bool headers_done = false;
  // HTTP/2 or later: every answer's body ends with its stream's own end mark.
  bool framed = false;
  std::string url;

  // Body bytes that arrived and were not read yet.
  std::string pending;
  std::size_t pending_pos = 0;
  // Body bytes taken in so far (decoded), and how many of them the reader may have in all; the
  // write callback refuses the byte past the limit, before it is ever kept.
  std::uint64_t taken_in = 0;
  std::optional<std::uint64_t> take_limit;
  std::uint64_t take_cap = 0;
  std::optional<std::string> write_error;
  // The transfer is paused while the reader has more than one read's worth waiting, so that a
  // small coded answer can never inflate into memory faster than it is read. A read's worth is
  // at least kHttpReadAhead: libcurl keeps what one network read inflated to (up to about 16 MB)
  // and copies the rest of it anew at every pause, so pausing every few kilobytes would make a
  // highly compressed body cost time in proportion to the square of its size.
  std::size_t read_size = kHttpReadAhead;
  bool paused = false;
  Clock::time_point paused_at;

  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;
  // Set once the handle is enrolled with it; `cancelled` once it ended the transfer.
  std::shared_ptr<HttpCancel> cancel;
  bool cancelled = false;

  // The stall watch, from when the request began to go out; the rate floor, from when the final
  // answer's headers are in; the upload's floor, from when the request began to go out until its
  // body was sent.
  HttpRateWatch stall{std::chrono::milliseconds(1), 1};
  std::optional<HttpRateWatch> floor;
  std::uint64_t floor_rate = 0;
  std::optional<HttpRateWatch> upload_floor;
  std::uint64_t upload_floor_rate = 0;
  // The time limits, counted from `limits_from`: the start of this hop, or for a body under the
  // upload floor the moment it was sent (or the final headers came, if sooner). What is left of
  // each for this hop, earlier hops' time taken off. The overall bound is libcurl's own when it
  // runs from the start; when it waits for the upload it is watched here.
  std::optional<Clock::time_point> limits_from;
  std::optional<std::chrono::milliseconds> headers_left;
  std::chrono::milliseconds headers_timeout{0};
  std::optional<std::chrono::milliseconds> overall_left_after_upload;
  std::chrono::milliseconds overall_timeout{0};
  std::string stall_error;
  // Header bytes of interim (1xx) answers, which are no progress towards the answer.
  std::int64_t interim_header_bytes = 0;
  bool in_interim = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (cancel) HttpCancelWatch::remove(*cancel, multi);
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (self->headers_done) return length;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim 1xx one): only the last one's headers count.
      self->headers.clear();
      const std::size_t space = line.find(' ');
      self->in_interim =
          space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    }
    if (self->in_interim) self->interim_header_bytes += static_cast<std::int64_t>(length);
    if (line.starts_with("HTTP/")) return length;
    std::string_view content = trim_blanks(line);
    if (content.empty()) {
      self->in_interim = false;
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status = code;
        self->headers_done = true;
        long version = CURL_HTTP_VERSION_NONE;
        curl_easy_getinfo(self->easy, CURLINFO_HTTP_VERSION, &version);
        self->framed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
        // An answer that came before the whole body went out ends the upload as well.
        if (!self->limits_from) self->limits_from = Clock::now();
      }
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->headers.empty()) {
      // A folded line continues the header before it.
      self->headers.back().value += ' ';
      self->headers.back().value += content;
      return length;
    }
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return length;
    self->headers.push_back(HttpHeader{std::string(trim_blanks(content.substr(0, colon))),
                                       std::string(trim_blanks(content.substr(colon + 1)))});
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t length = size * count;
    if (self->take_limit &&
        (self->taken_in > *self->take_limit || length > *self->take_limit - self->taken_in)) {
      self->write_error = oversized_body_message(self->take_cap);
      return 0;  // libcurl ends the transfer with a write error
    }
    if (self->pending.size() - self->pending_pos >= self->read_size) {
      // libcurl keeps these bytes and hands them over again once the transfer goes on.
      self->paused = true;
      self->paused_at = Clock::now();
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->pending_pos > 0 && self->pending_pos == self->pending.size()) {
      self->pending.clear();
      self->pending_pos = 0;
    }
    self->pending.append(data, length);
    self->taken_in += length;
    return length;
  }

  // Body bytes already given to the reader.
  std::uint64_t handed_out() const { return taken_in - (pending.size() - pending_pos); }

  // Lets a paused transfer go on; the time it stood still is not counted by the stall watch.
  void resume() {
    if (!paused) return;
    paused = false;
    const Clock::duration stood = Clock::now() - paused_at;
    stall.shift(stood);
    if (floor) floor->shift(stood);
    // libcurl may hand over the bytes it kept right here, and pause again.
    if (curl_easy_pause(easy, CURLPAUSE_CONT) != CURLE_OK && !done) {
      curl_multi_remove_handle(multi, easy);
      added = false;
      done = true;
      result = CURLE_RECV_ERROR;
    }
  }

  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::uint64_t remaining = self->body_length - self->body_sent;
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(size * count, remaining));
    if (room == 0) return 0;
    MsgResult<std::size_t> n = self->body->read(std::span<char>(data, room));
    if (!n) {
      self->body_error = std::move(n).error();
      return CURL_READFUNC_ABORT;
    }
    if (*n == 0 || *n > room) {
      self->body_error = "request body ended before its length";
      return CURL_READFUNC_ABORT;
    }
    self->body_sent += *n;
    return *n;
  }

  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Impl*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    MsgResult<std::uint64_t> length = self->body->start();
    if (!length) {
      self->body_error = std::move(length).error();
      return CURL_SEEKFUNC_FAIL;
    }
    if (*length != self->body_length) {
      self->body_error = "request body changed its length";
      return CURL_SEEKFUNC_FAIL;
    }
    self->body_sent = 0;
    return CURL_SEEKFUNC_OK;
  }

  // Sets up the handle for `request`; nothing is sent yet. `counted_before`: the time earlier
  // hops counted against the time limits.
  HttpResult<void> prepare(const HttpRequest& request, const HttpOptions& options,
                           Clock::duration counted_before) {
    if (global_init() != CURLE_OK)
      return std::unexpected(transport_failure("libcurl could not start"));
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) return std::unexpected(transport_failure("libcurl could not start"));
    url = request.url;
    if (options.cancel) {
      HttpCancelWatch::add(*options.cancel, multi);
      cancel = options.cancel;
    }

    if (request.body) {
      body = request.body;
      MsgResult<std::uint64_t> length = body->start();
      if (!length) {
        return std::unexpected(
            HttpFailure{HttpFailure::Kind::kRequestBody, std::move(length).error()});
      }
      body_length = *length;
    }

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns proxies off, the environment's variables included.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(options.connect_timeout).count()));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.accept_encoding) set(CURLOPT_ACCEPT_ENCODING, options.accept_encoding->c_str());
    stall = HttpRateWatch(options.stall_window, 1);
    if (options.body_rate_floor) {
      floor_rate = options.body_rate_floor->bytes_per_second;
      floor.emplace(options.body_rate_floor->window, options.body_rate_floor->bytes_per_second);
    }
    const auto left = [counted_before](std::chrono::milliseconds limit) {
      return std::max(
          std::chrono::milliseconds(0),
          limit - std::chrono::duration_cast<std::chrono::milliseconds>(counted_before));
    };
    if (options.headers_timeout) {
      headers_timeout = *options.headers_timeout;
      headers_left = left(headers_timeout);
    }
    if (options.upload_rate_floor && body_length > 0) {
      upload_floor_rate = options.upload_rate_floor->bytes_per_second;
      upload_floor.emplace(options.upload_rate_floor->window, upload_floor_rate);
      if (options.overall_timeout) {
        overall_timeout = *options.overall_timeout;
        overall_left_after_upload = left(overall_timeout);
      }
    } else {
      limits_from = Clock::now();
      if (options.overall_timeout) {
        set(CURLOPT_TIMEOUT_MS,
            static_cast<long>(std::max<std::int64_t>(1, left(*options.overall_timeout).count())));
      }
    }
    set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
    set(CURLOPT_WRITEDATA, this);
    // Without a function of ours libcurl would read a body from standard input.
    set(CURLOPT_READFUNCTION, &Impl::on_read);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &Impl::on_seek);
    set(CURLOPT_SEEKDATA, this);

    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_POST, 1L);
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_length));
      } else {
        set(CURLOPT_POSTFIELDS, "");
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
    }

    for (const HttpHeader& header : request.headers) {
      const std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      curl_slist* grown = curl_slist_append(header_list, line.c_str());
      if (!grown) return std::unexpected(transport_failure("libcurl could not start"));
      header_list = grown;
    }
    if (!request.default_accept && !find_header(request.headers, "Accept")) {
      curl_slist* without_accept = curl_slist_append(header_list, "Accept:");
      if (!without_accept) return std::unexpected(transport_failure("libcurl could not start"));
      header_list = without_accept;
    }
    // libcurl would wait up to a second for "100 Continue" before sending a large body.
    curl_slist* grown = curl_slist_append(header_list, "Expect:");
    if (!grown) return std::unexpected(transport_failure("libcurl could not start"));
    header_list = grown;
    set(CURLOPT_HTTPHEADER, header_list);

    if (!ok) return std::unexpected(transport_failure("libcurl refused a request setting"));
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return std::unexpected(transport_failure("libcurl could not start"));
    }
    added = true;
    return {};
  }

  // Bytes moved so far, both ways, as they went over the connection, without the header bytes
  // of interim answers: a service that sends "102 Processing" again and again is not answering.
  std::int64_t bytes_moved() const {
    curl_off_t down = 0;
    curl_off_t up = 0;
    long header_bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
    return static_cast<std::int64_t>(down) + static_cast<std::int64_t>(up) + header_bytes -
           interim_header_bytes;
  }

  // Whether the request body's last byte went to the connection: libcurl took it from us and
  // counts it as sent.
  bool body_sent_whole() const {
    if (body_sent < body_length) return false;
    curl_off_t up = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    return up >= 0 && static_cast<std::uint64_t>(up) >= body_length;
  }

  // The time this hop counted against the time limits by `now`.
  Clock::duration counted(Clock::time_point now) const {
    return limits_from ? now - *limits_from : Clock::duration(0);
  }

  // The failure of a watch that caught the transfer, empty while none did. The stall watch:
  // less than one byte per second over the last stall window (libcurl's own low-speed check
  // averages over several seconds, which would let a stall run on for that much longer than the
  // window; connecting is bounded by the connect time-out instead). Then the upload's floor
  // while the body goes out, the time limits once they run, and the rate floor of the body.
  std::string watch() {
    const Clock::time_point now = Clock::now();
    if (!limits_from && body_sent_whole()) limits_from = now;
    if (!stall.started()) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) stall.start(now, bytes_moved());
    } else if (stall.below(now, bytes_moved())) {
      return fmt::format("transfer stalled: less than 1 byte per second for {}",
                         http_duration_text(stall.window()));
    }
    if (upload_floor && !limits_from && stall.started()) {
      if (!upload_floor->started()) {
        upload_floor->start(now, bytes_moved());
      } else if (upload_floor->below(now, bytes_moved())) {
        return fmt::format("upload too slow: less than {} bytes per second over {}",
                           upload_floor_rate, http_duration_text(upload_floor->window()));
      }
    }
    if (limits_from) {
      const Clock::duration since = now - *limits_from;
      if (!headers_done && headers_left && since >= *headers_left) {
        return fmt::format("no answer within {}", http_duration_text(headers_timeout));
      }
      if (overall_left_after_upload && since >= *overall_left_after_upload) {
        return fmt::format("no complete answer within {} of sending the request",
                           http_duration_text(overall_timeout));
      }
    }
    if (floor && headers_done) {
      if (!floor->started()) {
        floor->start(now, bytes_moved());
      } else if (floor->below(now, bytes_moved())) {
        return fmt::format("transfer too slow: less than {} bytes per second over {}", floor_rate,
                           http_duration_text(floor->window()));
      }
    }
    return {};
  }

  void abort_watched(std::string message) {
    curl_multi_remove_handle(multi, easy);
    added = false;
    done = true;
    result = CURLE_OPERATION_TIMEDOUT;
    stall_error = std::move(message);
  }

  // Ends the transfer for its cancel; nothing more is sent or received.
  void end_cancelled() {
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
    done = true;
    result = CURLE_ABORTED_BY_CALLBACK;
    cancelled = true;
  }
  bool cancel_asked() const { return cancel && cancel->cancelled(); }

  // Moves the transfer on until `ready()` holds or it ends.
  template <class Ready>
  void drive(Ready&& ready) {
    std::int64_t shortest = stall.window().count();
    if (floor) shortest = std::min<std::int64_t>(shortest, floor->window().count());
    if (!headers_done && headers_left)
      shortest = std::min<std::int64_t>(shortest, headers_timeout.count());
    if (overall_left_after_upload)
      shortest = std::min<std::int64_t>(shortest, overall_timeout.count());
    if (upload_floor && !limits_from)
      shortest = std::min<std::int64_t>(shortest, upload_floor->window().count());
    const auto wait_ms = static_cast<int>(std::clamp<std::int64_t>(shortest / 8, 10, 1000));
    while (!done && !ready()) {
      // Before anything is sent, and after every wait (which a cancel wakes).
      if (cancel_asked()) {
        end_cancelled();
        break;
      }
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code == CURLM_OK) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) {
            done = true;
            result = message->data.result;
          }
        }
        if (done || ready()) break;
        if (std::string caught = watch(); !caught.empty()) {
          abort_watched(std::move(caught));
          break;
        }
        code = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      }
      if (code != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        multi_error = curl_multi_strerror(code);
      }
    }
  }

  std::string failure_text() const {
    if (cancelled) return std::string(kHttpCancelledMessage);
    if (write_error) return *write_error;
    if (!stall_error.empty()) return stall_error;
    if (!multi_error.empty()) return multi_error;
    if (error_buffer[0] != '\0') return error_buffer;
    if (result != CURLE_OK) return curl_easy_strerror(result);
    return "the connection closed before an answer arrived";
  }

  // Where the answer's Location points, resolved against the URL asked for; nullopt without
  // one, an empty text when it cannot be read as a URL.
  std::optional<std::string> redirect_target() const {
    std::optional<std::string_view> location = find_header(headers, "Location");
    if (!location || location->empty()) return std::nullopt;
    CURLU* resolver = curl_url();
    if (!resolver) return std::string();
    std::string target;
    char* resolved = nullptr;
    if (curl_url_set(resolver, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(resolver, CURLUPART_URL, std::string(*location).c_str(), 0) == CURLUE_OK &&
        curl_url_get(resolver, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
      target = resolved;
    }
    curl_free(resolved);
    curl_url_cleanup(resolver);
    return target;
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

long HttpStream::status() const { return impl_->status; }

bool HttpStream::framed() const { return impl_->framed; }
bool HttpStream::cancelled() const { return impl_->cancelled; }
const HttpHeaders& HttpStream::headers() const { return impl_->headers; }
const std::string& HttpStream::url() const { return impl_->url; }

HttpResult<HttpStream> HttpStream::open(HttpRequest request, const HttpOptions& options) {
  const std::string first_url = request.url;
  Clock::duration counted{0};
  for (int followed = 0;; ++followed) {
    auto impl = std::make_unique<Impl>();
    if (auto prepared = impl->prepare(request, options, counted); !prepared) {
      return std::unexpected(std::move(prepared).error());
    }
    impl->drive([&] { return impl->headers_done; });
    if (impl->cancelled) {
      return std::unexpected(
          HttpFailure{HttpFailure::Kind::kCancelled, std::string(kHttpCancelledMessage)});
    }
    if (impl->body_error) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::kRequestBody, *impl->body_error});
    }
    if (!impl->headers_done) return std::unexpected(transport_failure(impl->failure_text()));

    if (options.max_redirects <= 0 || !is_followed_redirect(impl->status)) {
      return HttpStream(std::move(impl));
    }
    std::optional<std::string> target = impl->redirect_target();
    if (!target) return HttpStream(std::move(impl));  // nowhere to go: the answer stands
    if (followed == options.max_redirects) {
      return std::unexpected(
          transport_failure(fmt::format("Maximum ({}) redirects followed", followed)));
    }
    if (auto allowed = check_redirect(first_url, *target, options.redirect_scope); !allowed) {
      return std::unexpected(transport_failure(std::move(allowed).error()));
    }
    // As browsers do: 303 asks for a GET, and 301 and 302 turn a POST into one; 307 and 308
    // send the same request again, body included.
    const long status = impl->status;
    if ((status == 303 && request.method != "HEAD") ||
        ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers,
                    [](const HttpHeader& h) { return iequals(h.name, "Content-Type"); });
    }
    request.url = std::move(*target);
    counted += impl->counted(Clock::now());
  }
}

MsgResult<std::size_t> HttpStream::read(std::span<char> out) {
  Impl& t = *impl_;
  // What was taken in already is not handed out either: a cancelled transfer stays failed.
  if (!t.cancelled && t.cancel_asked()) t.end_cancelled();
  if (t.cancelled) return std::unexpected(std::string(kHttpCancelledMessage));
  if (out.empty()) return 0;
  t.read_size = std::max(out.size(), kHttpReadAhead);
  while (t.pending_pos == t.pending.size()) {
    t.pending.clear();
    t.pending_pos = 0;
    if (t.done) {
      if (t.body_error) return std::unexpected(*t.body_error);
      if (t.result != CURLE_OK) return std::unexpected(t.failure_text());
      return 0;
    }
    t.resume();
    if (t.pending.empty()) t.drive([&] { return !t.pending.empty(); });
  }
  const std::size_t n = std::min(out.size(), t.pending.size() - t.pending_pos);
  std::memcpy(out.data(), t.pending.data() + t.pending_pos, n);
  t.pending_pos += n;
  return n;
}

MsgResult<std::string> HttpStream::read_rest(std::uint64_t cap) {
  Impl& t = *impl_;
  const std::uint64_t limit = t.handed_out() + cap;
  t.take_limit = limit < cap ? UINT64_MAX : limit;
  t.take_cap = cap;
  std::string body;
  char buffer[65536];
  for (;;) {
    MsgResult<std::size_t> n = read(buffer);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return body;
    if (body.size() + *n > cap) return std::unexpected(oversized_body_message(cap));
    body.append(buffer, *n);
  }
}

HttpResult<HttpResponse> http_fetch(HttpRequest request, const HttpOptions& options) {
  HttpResult<HttpStream> stream = HttpStream::open(std::move(request), options);
  if (!stream) return std::unexpected(std::move(stream).error());
  HttpResponse response;
  response.status = stream->status();
  response.framed = stream->framed();
  response.headers = stream->headers();
  response.url = stream->url();
  response.body = stream->read_rest(options.body_cap);
  return response;
}

}  // namespace brim::platform
