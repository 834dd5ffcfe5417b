// The endpoint's HTTP server on Boost.Beast and Asio: the only file of the program that includes
// their headers.
//
// Threads: one network thread runs the io_context; every member of `Impl` below the line "network
// thread only" and every `Connection` is touched by it alone. Tool calls run on `pool`, which
// gives its answers back by posting to the io_context through the `CallHub`: a call that `stop`
// left behind finds the hub stopped and posts nothing, and it holds nothing that `stop` frees
// (no connection, no endpoint; only its session's shares of the core and the tool table).
#include "mcp_endpoint/transport/agent_endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "common/uuid.h"
#include "mcp_endpoint/session_server.h"
#include "mcp_endpoint/transport/connection_file.h"
#include "mcp_endpoint/transport/request_checks.h"
#include "platform/worker_pool.h"

namespace brim::mcp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::chrono::microseconds kToolCallSpin(50);
// How long a connection must have been idle before it is closed to make room for a waiting one.
constexpr std::chrono::milliseconds kEvictionGrace(2000);
// How long a connection that has not yet shown the token is left to send its first request
// before it may be closed to make room. It counts from its accept: where more clients of a burst
// want a connection than the endpoint holds (a limit below the application's), a client whose
// process is busy may write only well after its connection was accepted, however long that waited
// in the listen backlog. No grace is long enough on a starved machine; the application's limit
// holds a burst whole instead, so that none of its connections needs closing.
constexpr std::chrono::milliseconds kUnprovenGrace(250);
// More than this many waiting in the listen backlog at a connection's accept are a crowd, not a
// burst of real clients. 200 SDK clients at once want up to two connections each (a request and
// the event stream): the application's 512 hold them all, and behind a limit of 64 at most 336
// wait (249-256 were seen there; a silent crowd just short of this then holds a newcomer back
// about (64 + 384) / 256 s). A connection accepted from a crowd has its grace from its handshake,
// time in the backlog included, or a crowd thousands deep would hold every newcomer back by the
// grace of each connection in front of it; and half a request head makes it closable at once.
constexpr std::size_t kCrowdDepth = 384;
// Nor is a connection from a crowd closed for its silence before this long after its accept,
// however long it waited before: requests were seen to arrive just after their connection's
// accept, and closing those unread made clients start again.
constexpr std::chrono::milliseconds kFirstLook(10);
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kSessionHeader = "mcp-session-id";
using SteadyClock = std::chrono::steady_clock;
constexpr auto kNoDeadline = SteadyClock::time_point::max();

// The stream's first event: its id and the reconnection delay, with no data.
constexpr std::string_view kPrimingEvent = "id: 0\nretry: 3000\ndata:\n\n";
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

}  // namespace

namespace transport_detail {

class Connection;

// A live session as the network thread keeps it. Its calls hold it too (its state is plain
// data), so it may end on any thread.
struct LiveSession {
  std::string id;
  std::shared_ptr<McpSession> state;
  Clock::time_point last_activity;  // its key in the endpoint's activity order
  std::size_t calls_in_flight = 0;
  std::vector<std::weak_ptr<Connection>> streams;

  bool has_open_stream() {
    std::erase_if(streams, [](const auto& stream) { return stream.expired(); });
    return !streams.empty();
  }
};

// How a call on a worker reaches the network thread: only while the endpoint has not stopped.
struct CallHub {
  std::mutex mutex;
  bool stopped = false;
  net::io_context* io = nullptr;
};

}  // namespace transport_detail

namespace {

// What a response carries besides its status.
struct Answer {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer plain_answer(int status, std::string text) {
  return Answer{status, std::string(kPlainText), std::move(text), {}};
}

Answer json_answer(int status, const nlohmann::ordered_json& message) {
  return Answer{status, "application/json", json::to_compact(message), {}};
}

// The JSON-RPC answer to a tool call, as sent.
std::string tool_call_answer(const nlohmann::json& id, CallOutcome outcome) {
  if (auto* error = std::get_if<JsonRpcError>(&outcome)) {
    return json::to_compact(jsonrpc_error(id, *error));
  }
  return json::to_compact(jsonrpc_result(id, std::move(std::get<nlohmann::ordered_json>(outcome))));
}

// `keep_alive_line` is the whole `Keep-Alive` header line, CRLF included, of an answer after which
// the connection stays open.
std::string serialize_head(int status, const Answer& answer, bool close, bool stream,
                           std::string_view keep_alive_line = {}) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason));
  if (!answer.content_type.empty()) head += fmt::format("content-type: {}\r\n", answer.content_type);
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (stream) {
    head += "cache-control: no-cache\r\ntransfer-encoding: chunked\r\n";
  } else {
    head += fmt::format("content-length: {}\r\n", answer.body.size());
  }
  if (close) {
    head += "connection: close\r\n";
  } else if (!stream) {
    head += keep_alive_line;
  }
  head += "\r\n";
  return head;
}

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// The value of the first field called `name`, in the order the request gave them.
template <class Fields>
std::optional<std::string_view> first_field(const Fields& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (beast::iequals(field.name_string(), name)) {
      return std::string_view(field.value().data(), field.value().size());
    }
  }
  return std::nullopt;
}

template <class Fields>
std::vector<std::string_view> all_fields(const Fields& fields, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& field : fields) {
    if (beast::iequals(field.name_string(), name)) {
      out.emplace_back(field.value().data(), field.value().size());
    }
  }
  return out;
}

// Keeps a pool that `stop` left behind with calls still running, reachable, until the process
// ends: its workers finish those calls and find the hub stopped.
void keep_left_behind_pool(std::unique_ptr<WorkerPool> pool) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<WorkerPool>>();  // never freed
  std::lock_guard lock(mutex);
  kept->push_back(std::move(pool));
}

const Refusal kHeaderTooLarge{431,
                              "Request Header Fields Too Large: the request header exceeds 64 KiB"};
const Refusal kBodyTooLarge{413, "Payload Too Large: the request body exceeds 4 MiB"};

}  // namespace

using transport_detail::CallHub;
using transport_detail::Connection;
using transport_detail::LiveSession;

class AgentEndpoint::Impl {
 public:
  Impl(McpEndpointServer handles, std::string token, AgentEndpointOptions options)
      : handles_(std::move(handles)),
        token_(std::move(token)),
        options_(std::move(options)),
        clock_(options_.clock ? options_.clock : system_clock()),
        tools_(shared_tool_table(options_.build_router)),
        keep_alive_line_(fmt::format(
            "keep-alive: timeout={}\r\n",
            std::max<std::int64_t>(
                1, std::chrono::duration_cast<std::chrono::seconds>(options_.idle_connection_limit)
                       .count()))) {
    hub_->io = &io_;
  }

  MsgResult<void> start();
  void stop();
  std::uint16_t port() const { return port_; }
  bool drain(std::chrono::steady_clock::time_point deadline) {
    return !pool_ || pool_->drain(deadline);
  }
  void resume() {
    if (pool_) pool_->resume();
  }

  // Used by connections (network thread).
  const std::string& token() const { return token_; }
  const AgentEndpointOptions& options() const { return options_; }
  // The `Keep-Alive` header line of an answer after which the connection stays open.
  const std::string& keep_alive_line() const { return keep_alive_line_; }
  const std::shared_ptr<CallHub>& hub() const { return hub_; }
  bool stopping() const { return stopping_; }
  std::shared_ptr<LiveSession> find_session(std::string_view id);
  // A new session, or nullptr when every session is busy at the cap.
  std::shared_ptr<LiveSession> create_session(std::shared_ptr<McpSession> state);
  void end_session(const std::string& id);
  void touch(LiveSession& session);
  std::shared_ptr<McpSession> new_session_state() { return new_session_server(handles_, tools_); }
  // Network thread only. Once shutdown has begun no call is started.
  MsgResult<void> spawn(WorkerPool::Job job) {
    if (stopping_) return std::unexpected(std::string("the agent endpoint is stopping"));
    return pool_->spawn(std::move(job));
  }
  net::io_context& io() { return io_; }
  // The connection ended.
  void forget(Connection& connection);
  // A request on the connection has passed the bearer gate.
  void prove(Connection& connection);
  // An event stream may open (the cap in all); counts it when so.
  bool open_stream_slot();
  // A connection now waits for its next request; it may make room for one in the backlog.
  void connection_idle();
  // A connection that has not shown the token may now be closed to make room.
  void unproven_closable() {
    if (connection_waits()) make_room();
  }
  // At the connection limit with a connection waiting in the backlog, and no connection already
  // closing to make room for it.
  bool connection_waits() const {
    return accept_paused_ && !stopping_ &&
           static_cast<std::ptrdiff_t>(backlog_waiting()) > rooms_promised_;
  }
  // A connection that has not shown the token is open: it makes the room, not a proven one.
  bool unproven_open() const { return !unproven_.empty(); }
  // More proven connections are open than may stay open between requests.
  bool crowded() const { return request_connections_ - unproven_.size() > options_.max_kept_alive; }
  // A connection closes after its answer to make room (+1), or has closed (-1).
  void promise_room(int change) { rooms_promised_ += change; }
  // Ends the sessions past their idle limit and sets the timer for the next one.
  void sweep();

 private:
  bool is_expired(const LiveSession& session, Clock::time_point now) const;
  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  void watch_backlog();
  // Connections waiting in the listen backlog.
  std::size_t backlog_waiting() const;
  bool backlog_has_waiting() const { return backlog_waiting() > 0; }
  void make_room();
  // Accepting, paused at the connection limit, goes on once the request connections are below it.
  void resume_accept_if_room();
  void tick();
  void begin_shutdown();

  const McpEndpointServer handles_;
  const std::string token_;
  const AgentEndpointOptions options_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<const ToolRegistry> tools_;
  const std::string keep_alive_line_;
  std::uint16_t port_ = 0;
  std::optional<ConnectionFileGuard> guard_;
  // Tool calls come one right after the other under load: a worker that finished one polls
  // briefly for the next instead of going to sleep.
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>(
      options_.max_call_workers ? options_.max_call_workers : WorkerPool::default_max_workers(),
      std::chrono::seconds(30), kToolCallSpin);
  std::shared_ptr<CallHub> hub_ = std::make_shared<CallHub>();
  std::thread thread_;
  bool stopped_ = false;  // owner's thread

  // A manual clock's advance wakes the sweep through this, for as long as the endpoint runs.
  struct Waker {
    std::mutex mutex;
    Impl* impl = nullptr;
  };
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();

  net::io_context io_{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{io_};
  net::steady_timer accept_retry_{io_};
  net::steady_timer expiry_{io_};
  net::steady_timer ticker_{io_};      // the connections' deadlines
  net::steady_timer room_timer_{io_};  // a connection without the token may make room
  bool room_timer_armed_ = false;
  SteadyClock::time_point room_timer_due_;
  std::vector<char> peek_buffer_;  // what a connection's socket holds, looked at in place

  // Network thread only.
  bool stopping_ = false;
  std::map<Connection*, std::weak_ptr<Connection>> connections_;
  std::size_t request_connections_ = 0;  // connections that are no event stream
  // The connections no request of which has passed the bearer gate yet, by their order of accept.
  std::map<std::uint64_t, std::weak_ptr<Connection>> unproven_;
  std::uint64_t accepted_ = 0;
  std::size_t open_streams_ = 0;
  bool accept_paused_ = false;    // at the connection limit: new ones wait in the backlog
  bool backlog_watched_ = false;  // a wait for a connection in the backlog is pending
  bool ticking_ = false;
  std::ptrdiff_t rooms_promised_ = 0;
  std::map<std::string, std::shared_ptr<LiveSession>, std::less<>> sessions_;
  // Every session by its last activity, oldest first: the order of expiry and of eviction.
  std::set<std::pair<Clock::time_point, LiveSession*>> by_activity_;
  bool expiry_armed_ = false;  // `expiry_` waits for the earliest deadline of an idle session
};

namespace transport_detail {

// One accepted connection: requests one after the other, or one open event stream.
//
// Deadlines (checked by the endpoint's ticker): the first request's header must be there
// `header_deadline` after accept, a later one's after its first byte; between requests the idle
// limit runs; a body has `body_deadline`. A running call and an event stream have none.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kHeader, kIdle, kBody, kCall, kAnswer, kStream, kClosing };

  // `grace_from`: when its grace began (its accept, or for one from a crowd its handshake or its
  // last byte before the accept); `from_crowd`: more than a crowd's worth waited in the listen
  // backlog right after it was accepted.
  Connection(AgentEndpoint::Impl& endpoint, tcp::socket socket, std::uint64_t serial,
             SteadyClock::time_point grace_from, bool from_crowd)
      : endpoint_(endpoint),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        serial_(serial),
        grace_from_(grace_from),
        from_crowd_(from_crowd) {}

  void start() {
    phase_ = Phase::kHeader;
    deadline_ = SteadyClock::now() + endpoint_.options().header_deadline;
    read_header();
  }

  // Ends the connection now (network thread); idempotent.
  void close();

  // Ends an open event stream with its last chunk, then the connection.
  void end_stream() {
    if (!streaming_) return close();
    streaming_ = false;
    timer_.cancel();
    send("0\r\n\r\n", /*close_after=*/true);
  }

  // The answer to the request whose tool call was running: its JSON body (`tool_call_answer`).
  void finish_tool_call(std::string body) {
    if (closed_) return;
    respond(Answer{200, "application/json", std::move(body), {}});
  }

  bool past_deadline(SteadyClock::time_point now) const { return deadline_ <= now; }
  bool is_idle() const { return phase_ == Phase::kIdle && !closed_; }
  SteadyClock::time_point idle_since() const { return idle_since_; }
  std::uint16_t client_port() const {
    beast::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    return ec ? 0 : peer.port();
  }
  std::uint64_t serial() const { return serial_; }
  // For a connection that has not shown the token: when it may be closed to make room (at once:
  // `time_point::min()`), or nullopt while it may not (its whole request head has arrived and is
  // served, or its refusal is still being written). `peek` holds what its socket holds.
  std::optional<SteadyClock::time_point> closable_from(std::vector<char>& peek);
  bool proven() const { return proven_; }
  bool was_stream() const { return was_stream_; }
  // Bytes of the client wait in the socket, not yet read (its next request, when it is idle).
  bool bytes_waiting() {
    int count = 0;
    return ::ioctl(socket_.native_handle(), FIONREAD, &count) == 0 && count > 0;
  }

 private:
  void read_more(void (Connection::*next)());
  void read_header();
  void on_header_bytes();
  void route();
  void read_body();
  void on_body_bytes();
  void handle_post();
  void handle_get(const std::shared_ptr<LiveSession>& session);
  void open_stream(const std::shared_ptr<LiveSession>& session);
  void keep_alive();
  void on_stream_bytes();
  void on_bytes_during_call();
  void drain_and_close();
  void on_discarded_bytes();

  // Sends `answer`; the connection stays for the next request only when the whole request was
  // read and the client keeps it open, no connection waits for room that a connection without
  // the token could make, and the endpoint is not crowded (else the answer says `Connection:
  // close`, so the client does not send its next request into a closing socket). Closing an
  // idle connection later would race with a client about to reuse it.
  void respond(Answer answer) {
    answered_ = true;
    phase_ = Phase::kAnswer;
    deadline_ = kNoDeadline;
    bool close_after = !request_done() || !keep_open_;
    if (!close_after &&
        ((endpoint_.connection_waits() && !endpoint_.unproven_open()) || endpoint_.crowded())) {
      close_after = true;
      closing_for_room_ = true;
      endpoint_.promise_room(+1);
    }
    send(serialize_head(answer.status, answer, close_after, false, endpoint_.keep_alive_line()) +
             answer.body,
         close_after);
  }
  void refuse(const Refusal& refusal) { respond(plain_answer(refusal.status, refusal.text)); }
  bool request_done() const {
    return body_parser_ ? body_parser_->is_done() : header_parser_ && header_parser_->is_done();
  }

  void send(std::string bytes, bool close_after);
  void write_next();

  AgentEndpoint::Impl& endpoint_;
  tcp::socket socket_;
  net::steady_timer timer_;     // an event stream's keep-alive; the drain after a refusal
  const std::uint64_t serial_;  // the order of accept
  const SteadyClock::time_point grace_from_;
  const bool from_crowd_;
  const SteadyClock::time_point accepted_at_ = SteadyClock::now();
  bool refused_ = false;  // without the token, its refusal was sent; what follows is dropped
  bool proven_ = false;   // a request on it has passed the bearer gate
  Phase phase_ = Phase::kHeader;
  SteadyClock::time_point deadline_ = kNoDeadline;
  SteadyClock::time_point idle_since_;
  std::string in_;  // received, not yet parsed
  std::unique_ptr<char[]> read_buffer_;  // where the pending read puts its bytes
  bool reading_ = false;  // a read is pending; it hands its bytes to `next_`
  void (Connection::*next_)() = nullptr;
  std::size_t scanned_ = 0;  // bytes of `in_` known to hold no end of header
  std::size_t discarded_ = 0;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::string session_id_;  // of the request being handled, when it named one
  bool keep_open_ = false;
  bool closed_ = false;
  bool streaming_ = false;
  bool was_stream_ = false;
  bool closing_for_room_ = false;  // its answer ends it to make room for a waiting connection
  // Set when the connection ends, for the call it may have handed to a worker.
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LiveSession> stream_session_;
  std::deque<std::pair<std::string, bool>> outgoing_;  // bytes, close after them
  bool writing_ = false;
  bool answered_ = false;  // the current request's answer is queued
};

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  gone_->store(true, std::memory_order_relaxed);
  streaming_ = false;
  phase_ = Phase::kClosing;
  deadline_ = kNoDeadline;
  timer_.cancel();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  stream_session_.reset();
  if (closing_for_room_) endpoint_.promise_room(-1);
  endpoint_.forget(*this);
}

std::optional<SteadyClock::time_point> Connection::closable_from(std::vector<char>& peek) {
  if (refused_) return SteadyClock::time_point::min();
  if (phase_ != Phase::kHeader || closed_) return std::nullopt;
  int waiting = 0;
  if (::ioctl(socket_.native_handle(), FIONREAD, &waiting) != 0) waiting = 0;
  if (!in_.empty() || waiting > 0) {
    // The end of the head may straddle what was read and what the socket still holds.
    const std::size_t kept = std::min<std::size_t>(in_.size(), 3);
    peek.assign(in_.end() - static_cast<std::ptrdiff_t>(kept), in_.end());
    if (waiting > 0) {
      peek.resize(kept + kHeaderLimit);
      const auto n = ::recv(socket_.native_handle(), peek.data() + kept, kHeaderLimit,
                            MSG_PEEK | MSG_DONTWAIT);
      peek.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    constexpr std::string_view kHeadEnd = "\r\n\r\n";
    if (std::search(peek.begin(), peek.end(), kHeadEnd.begin(), kHeadEnd.end()) != peek.end()) {
      return std::nullopt;
    }
    // Half a head, sent by one accepted from a crowd: a crowd's, or a client that may start
    // again. A client in a burst may send its head in more than one write.
    if (from_crowd_) return SteadyClock::time_point::min();
  }
  return std::max(grace_from_ + kUnprovenGrace, accepted_at_ + kFirstLook);
}

void Connection::read_more(void (Connection::*next)()) {
  next_ = next;
  if (reading_ || closed_) return;
  reading_ = true;
  // One buffer for the connection's life: only one read of a connection is ever pending.
  if (!read_buffer_) read_buffer_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
  if (!proven_) {
    // Before the token is shown, bytes stay in the socket until they are handled: a read that has
    // taken them but not handed them over yet would hide them from `closable_from`, and a client
    // whose whole head had arrived would be closed as silent.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->reading_ = false;
      if (ec || self->closed_) return self->close();
      const auto n =
          self->socket_.read_some(net::buffer(self->read_buffer_.get(), kReadChunk), ec);
      if (ec == net::error::would_block) return self->read_more(self->next_);
      if (ec) return self->close();
      self->in_.append(self->read_buffer_.get(), n);
      ((*self).*(self->next_))();
    });
    return;
  }
  socket_.async_read_some(net::buffer(read_buffer_.get(), kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->reading_ = false;
                            if (ec || self->closed_) return self->close();
                            self->in_.append(self->read_buffer_.get(), n);
                            ((*self).*(self->next_))();
                          });
}

void Connection::read_header() {
  header_parser_.reset();
  body_parser_.reset();
  session_id_.clear();
  scanned_ = 0;
  on_header_bytes();
}

void Connection::on_header_bytes() {
  if (phase_ == Phase::kIdle && !in_.empty()) {
    // A later request: its header deadline runs from its first byte.
    phase_ = Phase::kHeader;
    deadline_ = SteadyClock::now() + endpoint_.options().header_deadline;
  }
  const auto end = in_.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
  if (end == std::string::npos) {
    if (in_.size() > kHeaderLimit) {
      keep_open_ = false;
      return refuse(kHeaderTooLarge);
    }
    scanned_ = in_.size();
    read_more(&Connection::on_header_bytes);
    if (!proven_ && from_crowd_ && !in_.empty()) endpoint_.unproven_closable();
    return;
  }
  const std::size_t header_size = end + 4;
  if (header_size > kHeaderLimit) {
    keep_open_ = false;
    return refuse(kHeaderTooLarge);
  }
  const std::string_view block(in_.data(), header_size);

  // The gate comes first: before the request is parsed, routed or any body byte is read.
  if (!bearer_token_accepted(first_raw_header_value(block, "authorization"), endpoint_.token())) {
    keep_open_ = false;
    Answer unauthorized{401, "", "", {{"www-authenticate", "Bearer"}}};
    // Whether or not a body follows, nothing more of this connection is used.
    phase_ = Phase::kAnswer;
    deadline_ = kNoDeadline;
    return send(serialize_head(401, unauthorized, true, false), true);
  }
  if (!proven_) {
    proven_ = true;
    endpoint_.prove(*this);
  }

  header_parser_.emplace();
  header_parser_->header_limit(kHeaderLimit);
  header_parser_->body_limit(boost::none);
  header_parser_->eager(false);
  beast::error_code ec;
  header_parser_->put(net::buffer(block.data(), block.size()), ec);
  if (ec || !header_parser_->is_header_done()) {
    keep_open_ = false;
    header_parser_.reset();
    return respond(plain_answer(400, "Bad Request: malformed HTTP request"));
  }
  in_.erase(0, header_size);
  keep_open_ = header_parser_->get().keep_alive();
  route();
}

void Connection::route() {
  const auto& request = header_parser_->get();
  const auto target =
      split_request_target(std::string_view(request.target().data(), request.target().size()));
  if (!is_endpoint_path(target.path)) return respond(Answer{404, "", "", {}});

  // An absolute-form target's authority is judged as well as the Host header.
  const auto [first_host, hosts_end] = request.equal_range(http::field::host);
  std::optional<std::string_view> host;
  if (first_host != hosts_end) {
    if (std::next(first_host) != hosts_end) {
      return refuse({400, "Bad Request: more than one Host header"});
    }
    host.emplace(first_host->value().data(), first_host->value().size());
  }
  if (target.authority) {
    if (auto refusal = check_host(target.authority)) return refuse(*refusal);
  }
  if (host || !target.authority) {
    if (auto refusal = check_host(host)) return refuse(*refusal);
  }
  const auto [first_origin, origins_end] = request.equal_range(http::field::origin);
  for (auto origin = first_origin; origin != origins_end; ++origin) {
    const std::string_view value(origin->value().data(), origin->value().size());
    if (auto refusal = check_origin(value, endpoint_.port())) return refuse(*refusal);
  }

  const auto method = request.method();
  if (method != http::verb::post && method != http::verb::get && method != http::verb::delete_) {
    Answer answer = plain_answer(405, "Method Not Allowed");
    answer.headers.emplace_back("allow", "GET, POST, DELETE");
    return respond(std::move(answer));
  }
  if (auto refusal = check_protocol_version_header(first_field(request, "mcp-protocol-version"))) {
    return refuse(*refusal);
  }
  const auto accept = all_fields(request, "accept");
  if (method == http::verb::post) {
    if (!accepts_media_type(accept, "application/json") ||
        !accepts_media_type(accept, "text/event-stream")) {
      return refuse({406,
                     "Not Acceptable: Client must accept both application/json and "
                     "text/event-stream"});
    }
    const auto content_type = first_field(request, "content-type");
    if (!content_type || !is_media_type(*content_type, "application/json")) {
      return refuse({415, "Unsupported Media Type: Content-Type must be application/json"});
    }
  } else if (method == http::verb::get && !accepts_media_type(accept, "text/event-stream")) {
    return refuse({406, "Not Acceptable: Client must accept text/event-stream"});
  }

  const auto session_header = first_field(request, kSessionHeader);
  std::shared_ptr<LiveSession> session;
  if (session_header) {
    session = endpoint_.find_session(*session_header);
    if (!session) return refuse({404, "Not Found: Session not found"});
    session_id_ = session->id;
  } else if (method != http::verb::post) {
    return refuse({400, "Bad Request: Session ID is required"});
  }

  if (method == http::verb::get) return handle_get(session);
  if (method == http::verb::delete_) {
    endpoint_.end_session(session->id);
    return respond(Answer{200, "", "", {}});
  }
  read_body();
}

void Connection::read_body() {
  const auto length = header_parser_->content_length();
  if (length && *length > endpoint_.options().max_body_bytes) return refuse(kBodyTooLarge);
  if (header_parser_->get()[http::field::expect] == "100-continue" && !header_parser_->is_done()) {
    send("HTTP/1.1 100 Continue\r\n\r\n", false);
  }
  phase_ = Phase::kBody;
  deadline_ = SteadyClock::now() + endpoint_.options().body_deadline;
  body_parser_.emplace(std::move(*header_parser_));
  header_parser_.reset();
  body_parser_->body_limit(endpoint_.options().max_body_bytes);
  body_parser_->eager(true);
  on_body_bytes();
}

void Connection::on_body_bytes() {
  while (!body_parser_->is_done()) {
    beast::error_code ec;
    std::size_t used = 0;
    if (!in_.empty()) used = body_parser_->put(net::buffer(in_.data(), in_.size()), ec);
    in_.erase(0, used);
    if (ec == http::error::body_limit) return refuse(kBodyTooLarge);
    if (ec && ec != http::error::need_more) {
      return respond(plain_answer(400, "Bad Request: malformed HTTP request"));
    }
    if (body_parser_->is_done()) break;
    if (in_.empty() || ec == http::error::need_more) return read_more(&Connection::on_body_bytes);
  }
  handle_post();
}

void Connection::handle_post() {
  auto message = read_jsonrpc_message(body_parser_->get().body());
  if (!message) return respond(json_answer(400, jsonrpc_error(nullptr, message.error())));

  std::shared_ptr<LiveSession> session;
  if (!session_id_.empty()) {
    // The session may have ended while the body arrived.
    session = endpoint_.find_session(session_id_);
    if (!session) return refuse({404, "Not Found: Session not found"});
  } else if (message->kind != JsonRpcMessage::Kind::kRequest || message->method != "initialize") {
    return refuse({400, "Bad Request: Session ID is required"});
  }

  if (message->kind != JsonRpcMessage::Kind::kRequest) {
    endpoint_.touch(*session);
    return respond(Answer{202, "", "", {}});
  }

  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::shared_ptr<McpSession> state;
  if (session) {
    endpoint_.touch(*session);
    state = session->state;
  } else {
    // A new session, only for an `initialize` that the method table accepts.
    state = endpoint_.new_session_state();
    if (is_initialize_params(message->params)) {
      session = endpoint_.create_session(state);
      if (!session) return refuse({503, "Service Unavailable: too many sessions"});
      extra_headers.emplace_back(std::string(kSessionHeader), session->id);
    }
  }

  auto outcome = dispatch_mcp_request(*state, *message);
  if (auto* call = std::get_if<ToolCallRequest>(&outcome)) {
    ++session->calls_in_flight;
    // The job holds no connection and no endpoint: it may outlive both when `stop` leaves it
    // behind. A call whose client left before a worker took it up is not run.
    auto job = [hub = endpoint_.hub(), gone = gone_, connection = weak_from_this(),
                impl = &endpoint_, session, id = message->id, call = std::move(*call)]() mutable {
      std::string body;
      if (!gone->load(std::memory_order_relaxed)) {
        // The answer's bytes are made here too, so the network thread only sends them.
        body = tool_call_answer(id, run_tool_call(*session->state, std::move(call)));
      }
      std::lock_guard lock(hub->mutex);
      if (hub->stopped) return;
      net::post(*hub->io, [connection = std::move(connection), impl, session = std::move(session),
                           body = std::move(body)]() mutable {
        --session->calls_in_flight;
        impl->touch(*session);
        if (auto self = connection.lock()) self->finish_tool_call(std::move(body));
      });
    };
    if (auto spawned = endpoint_.spawn(std::move(job)); !spawned) {
      --session->calls_in_flight;
      return respond(json_answer(
          200, jsonrpc_error(message->id,
                             {-32603, "tool call could not start: " + spawned.error()})));
    }
    // No deadline while the call runs; a client that leaves ends the connection at once.
    phase_ = Phase::kCall;
    deadline_ = kNoDeadline;
    read_more(&Connection::on_bytes_during_call);
    return;
  }
  Answer answer = std::holds_alternative<JsonRpcError>(outcome)
                      ? json_answer(200, jsonrpc_error(message->id, std::get<JsonRpcError>(outcome)))
                      : json_answer(200, jsonrpc_result(message->id,
                                                        std::get<nlohmann::ordered_json>(outcome)));
  answer.headers = std::move(extra_headers);
  // The session's time restarts with the answer; it was touched when the request arrived, and
  // the answer leaves now.
  respond(std::move(answer));
}

// Bytes a client sends while its call runs are the next request's; they wait in `in_`. Reading
// goes on so that a client that closes is noticed, up to as much as one request may be. A client
// that sends more is closed like one that left (its call's answer is dropped): only the pending
// read holds a connection during its call, so one that stopped reading would end unnoticed and
// keep its slot for ever.
void Connection::on_bytes_during_call() {
  if (in_.size() > kHeaderLimit + endpoint_.options().max_body_bytes) return close();
  read_more(&Connection::on_bytes_during_call);
}

void Connection::handle_get(const std::shared_ptr<LiveSession>& session) {
  if (session->has_open_stream() &&
      session->streams.size() >= endpoint_.options().max_streams_per_session) {
    return refuse({409, "Conflict: this session has too many open event streams"});
  }
  if (!endpoint_.open_stream_slot()) {
    return refuse({409, "Conflict: too many open event streams"});
  }
  open_stream(session);
}

void Connection::open_stream(const std::shared_ptr<LiveSession>& session) {
  session->streams.push_back(weak_from_this());
  stream_session_ = session;
  streaming_ = true;
  was_stream_ = true;
  phase_ = Phase::kStream;
  deadline_ = kNoDeadline;
  Answer head{200, "text/event-stream", "", {}};
  // The connection ends with the stream, so its head says `Connection: close`: a client that
  // kept it for its next request would send that request into a connection closing under it.
  send(serialize_head(200, head, /*close=*/true, /*stream=*/true) + chunk(kPrimingEvent), false);
  keep_alive();
  // An event stream carries nothing from the client: reading only notices that it went away.
  read_more(&Connection::on_stream_bytes);
}

void Connection::keep_alive() {
  timer_.expires_after(endpoint_.options().keep_alive_interval);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->streaming_) return;
    self->send(chunk(kKeepAliveComment), false);
    self->keep_alive();
  });
}

void Connection::on_stream_bytes() {
  in_.clear();
  if (streaming_) read_more(&Connection::on_stream_bytes);
}

// After an answer that ends the connection: the write side closes, and what the client still
// sends (the rest of a refused request, or a request sent before it saw the answer) is read and
// dropped for a bounded time and amount, so that the answer reaches it instead of a reset.
void Connection::drain_and_close() {
  phase_ = Phase::kClosing;
  deadline_ = kNoDeadline;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  discarded_ = 0;
  in_.clear();
  timer_.expires_after(endpoint_.options().refusal_drain_limit);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->close();
  });
  read_more(&Connection::on_discarded_bytes);
  if (!proven_) {
    refused_ = true;
    endpoint_.unproven_closable();
  }
}

void Connection::on_discarded_bytes() {
  discarded_ += in_.size();
  in_.clear();
  if (discarded_ >= endpoint_.options().refusal_drain_bytes) return close();
  read_more(&Connection::on_discarded_bytes);
}

void Connection::send(std::string bytes, bool close_after) {
  if (closed_) return;
  outgoing_.emplace_back(std::move(bytes), close_after);
  if (!writing_) write_next();
}

void Connection::write_next() {
  if (outgoing_.empty() || closed_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  net::async_write(socket_, net::buffer(outgoing_.front().first),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec || self->closed_) return self->close();
                     const bool close_after = self->outgoing_.front().second;
                     self->outgoing_.pop_front();
                     if (close_after) {
                       self->outgoing_.clear();
                       self->writing_ = false;
                       // A stream's end is its last chunk; nothing of the client is left unread.
                       if (self->was_stream_) return self->close();
                       return self->drain_and_close();
                     }
                     if (!self->outgoing_.empty()) return self->write_next();
                     self->writing_ = false;
                     // A written answer lets the next request in, unless a stream began.
                     if (self->answered_ && !self->streaming_) {
                       self->answered_ = false;
                       self->phase_ = Phase::kIdle;
                       self->idle_since_ = SteadyClock::now();
                       self->deadline_ =
                           self->idle_since_ + self->endpoint_.options().idle_connection_limit;
                       self->read_header();
                       if (self->phase_ == Phase::kIdle) self->endpoint_.connection_idle();
                     }
                   });
}

}  // namespace transport_detail

// ---- The endpoint ----

MsgResult<void> AgentEndpoint::Impl::start() {
  beast::error_code ec;
  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  acceptor_.open(loopback.protocol(), ec);
  if (!ec) acceptor_.bind(loopback, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const auto local = acceptor_.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  port_ = local.port();

  // Written only once the listener exists, so an agent that reads the file can connect at once.
  auto guard = write_connection_file(token_, port_);
  if (!guard) {
    acceptor_.close(ec);
    return std::unexpected(std::move(guard).error());
  }
  guard_.emplace(std::move(*guard));

  waker_->impl = this;
  clock_->on_advance([waker = waker_] {
    std::lock_guard lock(waker->mutex);
    if (Impl* impl = waker->impl) net::post(impl->io_, [impl] { impl->sweep(); });
  });
  work_.emplace(io_.get_executor());
  accept();
  thread_ = std::thread([this] { io_.run(); });
  return {};
}

void AgentEndpoint::Impl::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void AgentEndpoint::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (stopping_ || ec == net::error::operation_aborted) return;
  if (ec) {
    // A failure of that one connection is passed over; anything else waits a second.
    if (ec == net::error::connection_aborted || ec == net::error::connection_reset ||
        ec == net::error::connection_refused) {
      return accept();
    }
    accept_retry_.expires_after(std::chrono::seconds(1));
    accept_retry_.async_wait([this](beast::error_code wait) {
      if (!wait && !stopping_) accept();
    });
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Reads of a connection that has not shown the token wait for readiness and then take what is
  // there without blocking.
  socket.non_blocking(true, ec);
  // From a crowd, how long it has been silent counts toward its grace: its time in the backlog
  // included.
  auto grace_from = SteadyClock::now();
  const bool from_crowd = backlog_waiting() > kCrowdDepth;
  if (from_crowd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
      grace_from -= std::chrono::milliseconds(info.tcpi_last_data_recv);
    }
  }
  auto connection = std::make_shared<Connection>(*this, std::move(socket), ++accepted_,
                                                 grace_from, from_crowd);
  connections_.emplace(connection.get(), connection);
  unproven_.emplace(connection->serial(), connection);
  ++request_connections_;
  connection->start();
  if (!ticking_) {
    ticking_ = true;
    tick();
  }
  if (request_connections_ >= options_.max_connections) {
    // Full: the next ones wait in the listen backlog until a connection ends.
    accept_paused_ = true;
    watch_backlog();
    return;
  }
  accept();
}

// While accepting is paused, a connection arriving in the backlog makes room for itself.
void AgentEndpoint::Impl::watch_backlog() {
  if (backlog_watched_ || stopping_ || !accept_paused_) return;
  if (connection_waits()) make_room();
  if (!accept_paused_) return;
  backlog_watched_ = true;
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    backlog_watched_ = false;
    if (ec || stopping_ || !accept_paused_) return;
    // The readiness may have been that of a connection accepted since.
    if (!backlog_has_waiting()) return watch_backlog();
    // When nothing can be closed yet, the next answer, the next connection to fall idle or the
    // ticker makes the room.
    if (connection_waits()) make_room();
  });
}

std::size_t AgentEndpoint::Impl::backlog_waiting() const {
  // For a listening socket the kernel reports its accept queue's length as `tcpi_unacked`.
  tcp_info info{};
  socklen_t size = sizeof info;
  const int fd = const_cast<tcp::acceptor&>(acceptor_).native_handle();
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) return info.tcpi_unacked;
  pollfd listener{fd, POLLIN, 0};
  return ::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN) != 0 ? 1 : 0;
}

// Room comes first from the connections that have not shown the token: the one accepted longest
// ago among those that may be closed now is closed, whatever it has sent; when none may yet, the
// endpoint waits for the earliest that may. One may be closed once its grace has passed since its
// accept (since its handshake, for one from a crowd), once its refusal is sent, or, from a crowd,
// once it has sent half a head; one whose whole head has arrived is served. Only while none is
// open is a proven connection closed: the one idle longest (no request under way, no call, no
// stream), if any. One that fell idle only just now is left alone: its client may be sending its
// next request at this very moment, and would see the connection fail under it. One whose next
// request already waits in its socket is left to serve it: closing it would reset that request
// under the client.
void AgentEndpoint::Impl::make_room() {
  if (!unproven_.empty()) {
    const auto now = SteadyClock::now();
    auto earliest = SteadyClock::time_point::max();
    for (auto it = unproven_.begin(); it != unproven_.end();) {
      auto connection = it->second.lock();
      if (!connection) {
        it = unproven_.erase(it);
        continue;
      }
      ++it;
      const auto from = connection->closable_from(peek_buffer_);
      if (!from) continue;
      if (*from <= now) return connection->close();
      earliest = std::min(earliest, *from);
    }
    if (earliest == SteadyClock::time_point::max() ||
        (room_timer_armed_ && room_timer_due_ <= earliest)) {
      return;
    }
    room_timer_armed_ = true;
    room_timer_due_ = earliest;
    room_timer_.expires_at(earliest);
    room_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;  // cancelled: set again for an earlier time, or stopping
      room_timer_armed_ = false;
      if (connection_waits()) make_room();
    });
    return;
  }
  const auto settled = SteadyClock::now() - kEvictionGrace;
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& [raw, weak] : connections_) {
    auto connection = weak.lock();
    if (connection && connection->is_idle() && connection->idle_since() <= settled) {
      idle.push_back(std::move(connection));
    }
  }
  std::ranges::sort(idle, {}, &Connection::idle_since);
  for (const auto& connection : idle) {
    if (options_.on_room_choice) options_.on_room_choice(connection->client_port());
    if (connection->bytes_waiting()) continue;
    connection->close();
    return;
  }
}

void AgentEndpoint::Impl::connection_idle() {
  if (connection_waits()) make_room();
}

void AgentEndpoint::Impl::forget(Connection& connection) {
  if (connections_.erase(&connection) == 0) return;
  if (!connection.proven()) unproven_.erase(connection.serial());
  if (connection.was_stream()) {
    --open_streams_;
    return;
  }
  --request_connections_;
  resume_accept_if_room();
}

void AgentEndpoint::Impl::prove(Connection& connection) { unproven_.erase(connection.serial()); }

bool AgentEndpoint::Impl::open_stream_slot() {
  if (open_streams_ >= options_.max_streams) return false;
  ++open_streams_;
  --request_connections_;
  resume_accept_if_room();
  return true;
}

void AgentEndpoint::Impl::resume_accept_if_room() {
  if (accept_paused_ && !stopping_ && request_connections_ < options_.max_connections) {
    accept_paused_ = false;
    accept();
  }
}

// The connections' deadlines, looked at a few times per shortest limit.
void AgentEndpoint::Impl::tick() {
  if (stopping_ || connections_.empty()) {
    ticking_ = false;
    return;
  }
  const auto now = SteadyClock::now();
  std::vector<std::shared_ptr<Connection>> late;
  for (const auto& [raw, weak] : connections_) {
    if (auto connection = weak.lock(); connection && connection->past_deadline(now)) {
      late.push_back(std::move(connection));
    }
  }
  for (const auto& connection : late) connection->close();
  if (connection_waits()) make_room();
  const auto shortest = std::min(
      {options_.header_deadline, options_.body_deadline, options_.idle_connection_limit});
  auto period = std::clamp<std::chrono::milliseconds>(
      shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  // While connections wait, the idle ones are looked at as they pass the grace.
  if (accept_paused_) period = std::min<std::chrono::milliseconds>(period, kEvictionGrace / 4);
  ticker_.expires_after(period);
  ticker_.async_wait([this](beast::error_code ec) {
    if (ec) {
      ticking_ = false;
      return;
    }
    tick();
  });
}

std::shared_ptr<LiveSession> AgentEndpoint::Impl::find_session(std::string_view id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  // Past its idle limit a session is gone, even when the sweep has not come round yet.
  if (is_expired(*found->second, clock_->now())) {
    end_session(found->second->id);
    return nullptr;
  }
  return found->second;
}

bool AgentEndpoint::Impl::is_expired(const LiveSession& session, Clock::time_point now) const {
  return session.calls_in_flight == 0 &&
         session.last_activity + options_.session_idle_limit <= now;
}

std::shared_ptr<LiveSession> AgentEndpoint::Impl::create_session(
    std::shared_ptr<McpSession> state) {
  if (!expiry_armed_) sweep();
  if (sessions_.size() >= options_.max_sessions) {
    // The one idle longest with nothing under way makes room.
    LiveSession* idlest = nullptr;
    for (const auto& [at, session] : by_activity_) {
      if (session->calls_in_flight == 0 && !session->has_open_stream()) {
        idlest = session;
        break;
      }
    }
    if (!idlest) return nullptr;
    end_session(std::string(idlest->id));
  }
  auto session = std::make_shared<LiveSession>();
  session->id = new_uuid_v4();
  session->state = std::move(state);
  session->last_activity = clock_->now();
  sessions_.emplace(session->id, session);
  by_activity_.emplace(session->last_activity, session.get());
  if (!expiry_armed_) sweep();
  return session;
}

void AgentEndpoint::Impl::end_session(const std::string& id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return;
  auto session = std::move(found->second);
  sessions_.erase(found);
  by_activity_.erase({session->last_activity, session.get()});
  for (const auto& weak : session->streams) {
    if (auto stream = weak.lock()) stream->end_stream();
  }
  session->streams.clear();
}

void AgentEndpoint::Impl::touch(LiveSession& session) {
  const auto now = clock_->now();
  if (auto node = by_activity_.extract({session.last_activity, &session})) {
    node.value().first = now;
    by_activity_.insert(std::move(node));
  }
  session.last_activity = now;
  // Activity only moves a deadline later, so an armed timer is never late for it: it fires at
  // or before the next deadline, and that sweep arms it again. Re-arming it on every message
  // would cost a timer system call per request.
  if (!expiry_armed_) sweep();
}

void AgentEndpoint::Impl::sweep() {
  if (stopping_) return;
  const auto now = clock_->now();
  auto next = Clock::time_point::max();
  std::vector<std::string> expired;
  // Oldest first: the walk ends at the first session still within its limit. Sessions with a
  // call in flight stay, whatever their age.
  for (const auto& [at, session] : by_activity_) {
    if (at + options_.session_idle_limit > now) {
      next = at + options_.session_idle_limit;
      break;
    }
    if (session->calls_in_flight == 0) expired.push_back(session->id);
  }
  for (const auto& id : expired) end_session(id);
  const auto wake = next == Clock::time_point::max() ? next : clock_->wake_deadline(next);
  if (wake == Clock::time_point::max()) {
    expiry_armed_ = false;
    expiry_.cancel();
    return;
  }
  expiry_armed_ = true;
  expiry_.expires_at(wake);
  expiry_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    expiry_armed_ = false;
    sweep();
  });
}

void AgentEndpoint::Impl::begin_shutdown() {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  accept_retry_.cancel();
  expiry_.cancel();
  ticker_.cancel();
  room_timer_.cancel();
  std::vector<std::string> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  for (const auto& id : ids) end_session(id);
  // What is left are connections between requests or with a call in flight.
  auto connections = connections_;
  for (const auto& [raw, weak] : connections) {
    if (auto connection = weak.lock()) connection->close();
  }
}

void AgentEndpoint::Impl::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(waker_->mutex);
    waker_->impl = nullptr;
  }
  if (thread_.joinable()) {
    // The pool is drained only after the network thread has begun the shutdown, so no request
    // that thread is still handling can hand a call to it afterwards.
    std::promise<void> shutdown_begun;
    auto begun = shutdown_begun.get_future();
    net::post(io_, [this, &shutdown_begun] {
      begin_shutdown();
      shutdown_begun.set_value();
    });
    begun.wait();
    // The calls in flight get a bounded time to end; their answers find their connections
    // closed. Calls still running after it are left behind with their pool, which stays until
    // the process ends: they find the hub stopped and post nothing.
    const bool drained =
        pool_->drain(std::chrono::steady_clock::now() + options_.stop_drain_limit);
    {
      std::lock_guard lock(hub_->mutex);
      hub_->stopped = true;
      hub_->io = nullptr;
    }
    if (drained) {
      pool_.reset();
    } else {
      keep_left_behind_pool(std::move(pool_));
    }
    work_.reset();
    io_.stop();
    thread_.join();
  }
  sessions_.clear();
  by_activity_.clear();
  connections_.clear();
  unproven_.clear();
  guard_.reset();
}

AgentEndpoint::AgentEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AgentEndpoint::~AgentEndpoint() { stop(); }

MsgResult<std::unique_ptr<AgentEndpoint>> AgentEndpoint::start(McpEndpointServer handles,
                                                               std::string token,
                                                               AgentEndpointOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handles), std::move(token), std::move(options));
  if (auto started = impl->start(); !started) return std::unexpected(std::move(started).error());
  return std::unique_ptr<AgentEndpoint>(new AgentEndpoint(std::move(impl)));
}

std::uint16_t AgentEndpoint::port() const { return impl_->port(); }

void AgentEndpoint::stop() {
  if (impl_) impl_->stop();
}

bool AgentEndpoint::drain(std::chrono::steady_clock::time_point deadline) {
  return !impl_ || impl_->drain(deadline);
}

void AgentEndpoint::resume() {
  if (impl_) impl_->resume();
}

}  // namespace brim::mcp
