// The checks that every agent request passes before it reaches a session: the bearer gate and the
// transport's header checks. Plain functions over header values, so the HTTP server calls them in
// its fixed order and tests call them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brim::mcp {

// The bearer gate: true when `authorization` (the raw value of the request's first
// `Authorization` header, leading blanks removed and nothing else, or nullopt when there is
// none) is exactly "Bearer " followed by `token`. Every byte must be a horizontal tab or lie
// between 0x20 and 0x7E. The token is compared in constant time.
bool bearer_token_accepted(std::optional<std::string_view> authorization, std::string_view token);

// The value of the first header called `name` (given in lower case; matched in any case) in a request's header block as
// it arrived, without the blanks after the colon but otherwise untouched (trailing blanks stay, so
// the gate sees them); nullopt when there is none. Continuation lines are not joined.
std::optional<std::string_view> first_raw_header_value(std::string_view header_block,
                                                       std::string_view name);

// A refusal of the transport: its HTTP status and body text.
struct Refusal {
  int status = 0;
  std::string text;
};

// The `Host` header (or, without one, the authority of the request target; nullopt when there is
// neither): it must be visible text, a host with an optional port, and name the loopback
// interface ("localhost", "127.0.0.1" or "::1", letter case ignored, any port).
std::optional<Refusal> check_host(std::optional<std::string_view> host);

// An `Origin` header, when present, must be `http://127.0.0.1:{port}` or `http://localhost:{port}`
// (letter case ignored) for the endpoint's own `port`; any other value, "null" included, is
// refused with 403 (a web page's request through DNS rebinding carries its own origin).
std::optional<Refusal> check_origin(std::optional<std::string_view> origin, std::uint16_t port);

// An `MCP-Protocol-Version` header, when present, must be one of the accepted versions.
std::optional<Refusal> check_protocol_version_header(std::optional<std::string_view> version);

// True when the values of the `Accept` headers list `media_type` (lower case); media types are
// compared without regard to case and their parameters are ignored.
bool accepts_media_type(const std::vector<std::string_view>& accept_values,
                        std::string_view media_type);

// True when a `Content-Type` value names `media_type` (lower case), parameters ignored.
bool is_media_type(std::string_view content_type, std::string_view media_type);

// The request target split into the path (without its query) and, for the absolute form, the
// authority.
struct RequestTarget {
  std::string_view path;
  std::optional<std::string_view> authority;
};
RequestTarget split_request_target(std::string_view target);

// True for "/mcp", "/mcp/" and every path below it.
bool is_endpoint_path(std::string_view path);

}  // namespace brim::mcp
