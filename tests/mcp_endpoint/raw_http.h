// A plain HTTP/1.1 client over a loopback TCP socket for the endpoint's tests: requests are sent
// as the bytes given, so tests can send what no library would (wrong framing, odd headers), and
// answers are read back with their status, headers and body. Every read waits at most 10 s unless
// told otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brim::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // One whole response (Content-Length framing); nullopt when the server closed first, or when
  // it has not come whole within `wait`.
  std::optional<RawResponse> read_response(
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Bytes as they arrive until `count` bytes are there or `wait` passes (event streams).
  std::string read_bytes(std::size_t count, std::chrono::milliseconds wait);
  // Every byte up to the end of the connection; nullopt when the server has not closed it
  // within `wait`.
  std::optional<std::string> read_until_closed(
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  // True when the server closes the connection within `wait` (bytes before the end are dropped).
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return read_until_closed(wait).has_value();
  }
  // This end's port, as the server sees its peer.
  std::uint16_t local_port() const;
  // Waits until the server's side has acknowledged every byte sent: they are in its socket.
  bool wait_until_received(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

 private:
  bool fill(std::chrono::milliseconds wait);  // false at the end of the stream or time-out
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The bytes of one request. `Content-Length` is added for a non-empty body unless `headers`
// already frame it.
std::string http_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body = {});

// The headers of a well-formed MCP POST: Host, the bearer token, Accept and Content-Type, plus the
// session when given.
std::vector<std::pair<std::string, std::string>> mcp_post_headers(
    std::string_view token, std::optional<std::string> session = std::nullopt);

// A JSON-RPC request body.
std::string jsonrpc_request(const nlohmann::json& id, std::string_view method,
                            const nlohmann::json& params = nullptr);

// The params of an `initialize` asking for `version`.
nlohmann::json initialize_params(const nlohmann::json& version = "2025-06-18");

}  // namespace brim::testing
