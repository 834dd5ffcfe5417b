/*
 * A small HTTP/1.1 client for tests that writes raw bytes to a loopback TCP socket and reads back
 * responses. Every read goes through fill(), which waits on poll() and appends what arrives to
 * buffer_; bytes left over after one response stay there for the next read. read_response() waits
 * for a whole head, then for as many body bytes as Content-Length names, within one shared
 * deadline. The free functions build request bytes and JSON-RPC bodies for the endpoint's MCP
 * requests.
 */
#include "mcp_endpoint/raw_http.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace brim::testing {

// Names are looked up as given; headers holds lower-case keys, so callers must ask in lower case.
std::optional<std::string> RawResponse::header(const std::string& name) const {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

RawConnection::RawConnection(std::uint16_t port) {
  // SOCK_CLOEXEC keeps this descriptor from being inherited by processes the tests later exec,
  // such as node.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// A single send() may write only part of the bytes, so the loop sends the rest until none is left.
void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE
    // and ending the test process.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server closed; the read that follows shows it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawConnection::fill(std::chrono::milliseconds wait) {
  if (eof_) return false;
  pollfd entry{fd_, POLLIN, 0};
  // A time-out returns false without setting eof_, so later reads can still wait for more; only
  // recv() returning zero or less marks the end.
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
  char chunk[16384];
  const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // Clamped at zero because poll() with a negative time-out waits forever; zero still takes any
  // bytes already waiting.
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()));
  };
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left())) return std::nullopt;
  }
  RawResponse response;
  // The head keeps the last header's CRLF so every header line ends in one; for "HTTP/1.1 200
  // OK\r\nA: b\r\n\r\n" it is "HTTP/1.1 200 OK\r\nA: b\r\n".
  const std::string head = buffer_.substr(0, head_end + 2);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // The three characters after the first space are the status, e.g. "200" from "HTTP/1.1 200 OK".
  response.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (true) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    if (line_end == std::string::npos) break;
    const auto line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // emplace leaves an existing key alone, so a repeated header keeps its first value.
    response.headers.emplace(std::move(name), std::move(value));
  }
  buffer_.erase(0, head_end + 4);
  // Without Content-Length the body is taken as empty.
  const std::size_t length = std::stoul(response.header("content-length").value_or("0"));
  while (buffer_.size() < length) {
    if (!fill(left())) return std::nullopt;
  }
  response.body = buffer_.substr(0, length);
  // Bytes past this body stay buffered for the next read_response().
  buffer_.erase(0, length);
  return response;
}

std::uint16_t RawConnection::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

bool RawConnection::wait_until_received(std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes still in this socket's send queue, both unsent and unacknowledged;
    // zero means the peer's kernel has acknowledged them all.
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string RawConnection::read_bytes(std::size_t count, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (buffer_.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Stops at the deadline or the end of the stream and returns what has arrived, possibly fewer
    // than count bytes.
    if (left.count() <= 0 || !fill(left)) break;
  }
  std::string out = buffer_.substr(0, std::min(count, buffer_.size()));
  buffer_.erase(0, out.size());
  return out;
}

std::optional<std::string> RawConnection::read_until_closed(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A fill() that fails without reaching the end is a time-out; one that reached the end lets
    // the loop finish.
    if (left.count() <= 0 || (!fill(left) && !eof_)) return std::nullopt;
  }
  // Hands over everything buffered and leaves buffer_ empty.
  return std::exchange(buffer_, {});
}

std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool framed = false;
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Framing headers are matched in any case, so a test's own Content-Length or
    // Transfer-Encoding, even a wrong one, is sent unchanged.
    if (lower == "content-length" || lower == "transfer-encoding") framed = true;
  }
  // A body "{}" with no framing header gets "Content-Length: 2"; an empty body gets no length
  // header.
  if (!body.empty() && !framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::vector<std::pair<std::string, std::string>> mcp_post_headers(
    std::string_view token, std::optional<std::string> session) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1"},
      {"Authorization", "Bearer " + std::string(token)},
      {"Accept", "application/json, text/event-stream"},
      {"Content-Type", "application/json"}};
  // The session header goes last, only when a session is given.
  if (session) headers.emplace_back("Mcp-Session-Id", *session);
  return headers;
}

std::string jsonrpc_request(const nlohmann::json& id, std::string_view method,
                            const nlohmann::json& params) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // With the default null params the message carries no params member at all.
  if (!params.is_null()) message["params"] = params;
  return message.dump();
}

nlohmann::json initialize_params(const nlohmann::json& version) {
  return {{"protocolVersion", version},
          {"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", "test-agent"}, {"version", "1.0"}}}};
}

}  // namespace brim::testing
