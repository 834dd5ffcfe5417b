/*
 * Checks an incoming request's raw header values before the request reaches a session. The server
 * pulls each header with `first_raw_header_value` and passes it to the matching check. A check
 * answers nullopt to let the request through, or a `Refusal` whose status is 400 for malformed
 * text and 403 for well-formed text that names the wrong host or origin. The bearer gate answers
 * only yes or no. All parsing works on views into the caller's buffer and compares ASCII letters
 * without regard to case.
 */
#include "mcp_endpoint/transport/request_checks.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

#include "mcp_endpoint/protocol.h"

namespace brim::mcp {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Casting to unsigned makes bytes of 0x80 and above fail the range test, even where `char` is
// signed.
bool is_header_text_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

bool is_header_text(std::string_view value) {
  for (char c : value) {
    if (!is_header_text_byte(c)) return false;
  }
  return true;
}

// Only A to Z are changed, so multi-byte UTF-8 passes through untouched.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is lower-cased, so `lower` must already be all lower case or nothing matches.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower[i]) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of one `Accept` element or `Content-Type` value, without its parameters.
std::string_view media_type_of(std::string_view value) {
  // The text before the first ';', blanks trimmed: "application/json; charset=utf-8" gives
  // "application/json".
  return trim_blanks(value.substr(0, value.find(';')));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A port: digits only, at most 65535; empty is allowed, as in a URI authority.
bool is_port(std::string_view text) {
  // Longer than five digits is refused before the sum is built, so the sum cannot overflow;
  // "65536" gets through this test and fails the final comparison.
  if (text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// A registered name or IPv4 address: unreserved characters, sub-delimiters and percent escapes.
bool is_reg_name(std::string_view text) {
  // An empty host, as in ":8080", is refused.
  if (text.empty()) return false;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=%";
  for (char c : text) {
    const bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_ipv6_literal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

// The host part of "host[:port]", lower-cased and without the brackets of an IPv6 literal;
// nullopt when the text is not a host with an optional port.
std::optional<std::string> host_part(std::string_view authority) {
  std::string_view host;
  // A bracketed IPv6 literal: "[::1]:8080" gives host "::1", and whatever follows ']' must be
  // nothing or ':' and a port.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    if (!is_ipv6_literal(host)) return std::nullopt;
  } else {
    // The last colon splits off the port; with no colon the whole text is the host.
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos && !is_port(authority.substr(colon + 1))) {
      return std::nullopt;
    }
    if (!is_reg_name(host)) return std::nullopt;
  }
  std::string lower(host);
  for (char& c : lower) c = lower_ascii(c);
  return lower;
}

Refusal bad_request(std::string_view what) {
  return Refusal{400, "Bad Request: " + std::string(what)};
}

}  // namespace

bool bearer_token_accepted(std::optional<std::string_view> authorization, std::string_view token) {
  // A blank at the end makes the length differ, so "Bearer <token> " is refused.
  if (!authorization || authorization->empty() || !is_header_text(*authorization)) return false;
  // The prefix is matched with its exact case and a single space.
  if (!authorization->starts_with(kBearerPrefix)) return false;
  const auto presented = authorization->substr(kBearerPrefix.size());
  // The length is no secret (every token is a 36-character UUID); the bytes are compared in
  // constant time.
  if (presented.size() != token.size()) return false;
  // CRYPTO_memcmp compares a fixed number of bytes, which is why the lengths had to be equal
  // first.
  return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

std::optional<std::string_view> first_raw_header_value(std::string_view header_block,
                                                       std::string_view name) {
  // The request line comes first.
  auto line_end = header_block.find("\r\n");
  // Each pass drops the previous line and its CRLF. Starting at the request line's end means the
  // request line is never taken for a header. A last line with no CRLF is still examined, and the
  // loop ends after it.
  while (line_end != std::string_view::npos) {
    header_block.remove_prefix(line_end + 2);
    line_end = header_block.find("\r\n");
    const auto line = header_block.substr(0, line_end);
    // Empty lines, such as the blank line ending the block, and continuation lines are skipped.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // `name` must be lower case, because only the header's name is folded: "Host: x" matches
    // "host" and gives "x".
    if (!equals_ignoring_case(line.substr(0, colon), name)) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<Refusal> check_host(std::optional<std::string_view> host) {
  if (!host) return bad_request("missing Host header");
  if (!is_header_text(*host)) {
    return bad_request("Invalid Host header encoding");
  }
  // For example, "LocalHost:9000" gives "localhost" and passes; "example.com" is well formed but
  // gets 403.
  const auto name = host_part(*host);
  if (!name) return bad_request("Invalid Host header");
  static constexpr std::array<std::string_view, 3> kAllowedHosts = {"localhost", "127.0.0.1",
                                                                    "::1"};
  for (auto allowed : kAllowedHosts) {
    if (*name == allowed) return std::nullopt;
  }
  return Refusal{403, "Forbidden: Host header is not allowed"};
}

std::optional<Refusal> check_origin(std::optional<std::string_view> origin, std::uint16_t port) {
  if (!origin) return std::nullopt;
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    if (equals_ignoring_case(*origin, fmt::format("http://{}:{}", host, port))) return std::nullopt;
  }
  return Refusal{403, "Forbidden: Origin header is not allowed"};
}

std::optional<Refusal> check_protocol_version_header(std::optional<std::string_view> version) {
  if (!version) return std::nullopt;
  if (!is_header_text(*version)) return bad_request("Invalid MCP-Protocol-Version header encoding");
  if (!is_supported_protocol_version(*version)) {
    return bad_request("Unsupported MCP-Protocol-Version: " + std::string(*version));
  }
  return std::nullopt;
}

bool accepts_media_type(const std::vector<std::string_view>& accept_values,
                        std::string_view media_type) {
  for (auto value : accept_values) {
    while (true) {
      const auto comma = value.find(',');
      // Each comma-separated element is looked at with its parameters, q included, dropped.
      // "text/html, application/json;q=0.9" lists "application/json".
      if (equals_ignoring_case(media_type_of(value.substr(0, comma)), media_type)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool is_media_type(std::string_view content_type, std::string_view media_type) {
  return equals_ignoring_case(media_type_of(content_type), media_type);
}

RequestTarget split_request_target(std::string_view target) {
  RequestTarget out;
  if (const auto scheme = target.find("://");
      !target.starts_with('/') && scheme != std::string_view::npos) {
    auto rest = target.substr(scheme + 3);
    const auto path_start = rest.find_first_of("/?#");
    out.authority = rest.substr(0, path_start);
    target = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
  }
  out.path = target.substr(0, target.find_first_of("?#"));
  return out;
}

bool is_endpoint_path(std::string_view path) {
  // "/mcpx" is not an endpoint path.
  return path == "/mcp" || path.starts_with("/mcp/");
}

}  // namespace brim::mcp
