#include "desktop_core/credentials/base_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/utf8.h"

namespace brim {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kInvalidMessage = "backend base URL is invalid";
constexpr std::string_view kPlaintextMessage =
    "plaintext backend URLs are permitted only on loopback";
constexpr std::string_view kNotOriginMessage = "backend base URL must contain only an origin";

std::unexpected<CoreError> refuse(std::string_view message) {
  return std::unexpected(core_error(kInvalidBaseUrlCode, message));
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Valid UTF-8 without C0 controls, DEL or C1 controls. Such characters are dropped or escaped by
// URL parsers, so the text that was checked would not be the text that is used.
bool has_only_printable_characters(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_next(text, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

// ---- Hosts ----

bool is_forbidden_host_char(char c) {
  constexpr std::string_view kForbidden = "\0\t\n\r #/:<>?@[\\]^|"sv;
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits are
// clamped just above, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex_digit(c)) {
      digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kClamp);
  }
  return value;
}

// Whether the domain's last label is numeric, which makes it an IPv4 address or nothing.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// One to four parts; the last part fills the bytes that the others leave.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((address >> 24) & 0xFF) + '.' + std::to_string((address >> 16) & 0xFF) +
         '.' + std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// The text between the brackets; the result is bracketed again.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (inet_ntop(AF_INET6, &address, out.data(), out.size()) == nullptr) return std::nullopt;
  return "[" + std::string(out.data()) + "]";
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      auto hex = [](char c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; };
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// UTS #46 as browsers apply it: nontransitional, joiners and bidi checked, hyphen placement and
// DNS lengths not checked. Never closed; it lives as long as the process.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    bool has_ace_label = std::ranges::any_of(split_on_dots(domain), [](std::string_view label) {
      return label.size() >= 4 && iequals(label.substr(0, 4), "xn--");
    });
    if (!has_ace_label) {
      std::string lowered(domain);
      for (char& c : lowered) c = ascii_lower(c);
      return lowered;
    }
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 8)) {
    return std::nullopt;
  }
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // Labels with serious errors stay in Unicode; those were refused above, but be sure.
    if (out.empty() || !is_ascii(out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The host of an http(s), ws(s), ftp or file URL, serialised: a lower-case ASCII domain, a
// dotted-decimal IPv4 address or a bracketed IPv6 address.
std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::optional<std::string> ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (std::ranges::any_of(*ascii, is_forbidden_domain_char)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Other schemes keep their host opaque; only whether it is well formed matters here.
bool is_valid_opaque_host(std::string_view input) {
  if (input.starts_with('[')) {
    return input.ends_with(']') && parse_ipv6(input.substr(1, input.size() - 2)).has_value();
  }
  return !std::ranges::any_of(input, is_forbidden_host_char);
}

// ---- URLs ----

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// What the checks need to know of a URL that parsed. `host`, `written_host` and the path, query
// and fragment facts are filled for special schemes other than file only.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // serialised
  std::string_view written_host;
  bool has_at_sign = false;  // user information, even an empty one
  bool path_is_root = false;
  bool has_query = false;
  bool has_fragment = false;
  bool two_plain_slashes = false;  // the scheme is followed by exactly "//"
  bool text_after_authority = false;
};

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Whether a special URL's path, as written after the authority, serialises to "/" once dot
// segments are resolved.
bool special_path_is_root(std::string_view path) {
  std::size_t start = (!path.empty() && is_slash(path[0], true)) ? 1 : 0;
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !is_slash(path[end], true)) ++end;
    std::string_view segment = path.substr(start, end - start);
    const bool more = end < path.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (!more) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!more) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (!more) break;
    start = end + 1;
  }
  return segments.size() == 1 && segments[0].empty();
}

// `rest` starts right after the slashes that introduce the authority.
bool parse_authority(std::string_view rest, bool special, ParsedUrl& url) {
  const std::size_t end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string_view host_and_port = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_at_sign = true;
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty()) return false;
  }

  // A colon inside brackets belongs to an IPv6 address.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    char c = host_and_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_and_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return false;
    std::string_view port = host_and_port.substr(colon + 1);
    if (!std::ranges::all_of(port, is_ascii_digit)) return false;
    std::uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
  }

  if (!special) return is_valid_opaque_host(host);
  if (host.empty()) return false;
  std::optional<std::string> serialised = parse_special_host(host);
  if (!serialised) return false;
  url.host = std::move(*serialised);
  url.written_host = host;
  url.text_after_authority = !after.empty();

  const std::size_t query_or_fragment = after.find_first_of("?#");
  url.path_is_root = special_path_is_root(after.substr(0, query_or_fragment));
  if (query_or_fragment != std::string_view::npos) {
    if (after[query_or_fragment] == '?') {
      url.has_query = true;
      url.has_fragment = after.find('#', query_or_fragment) != std::string_view::npos;
    } else {
      url.has_fragment = true;
    }
  }
  return true;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// A file URL fails to parse only through its host.
bool parse_file_url(std::string_view rest) {
  if (rest.size() < 2 || !is_slash(rest[0], true) || !is_slash(rest[1], true)) return true;
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (host.empty() || is_windows_drive_letter(host)) return true;
  return parse_special_host(host).has_value();
}

// Parses an absolute URL the way browsers do. The text has no control characters and no leading
// or trailing blanks, which browsers would strip.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return std::nullopt;

  ParsedUrl url;
  for (char c : text.substr(0, colon)) url.scheme.push_back(ascii_lower(c));
  std::string_view rest = text.substr(colon + 1);

  if (url.scheme == "file") {
    if (!parse_file_url(rest)) return std::nullopt;
    return url;
  }
  if (is_special_scheme(url.scheme)) {
    // Any run of slashes and backslashes introduces the authority.
    url.two_plain_slashes =
        rest.starts_with("//") && (rest.size() == 2 || !is_slash(rest[2], true));
    std::size_t skipped = 0;
    while (skipped < rest.size() && is_slash(rest[skipped], true)) ++skipped;
    if (!parse_authority(rest.substr(skipped), true, url)) return std::nullopt;
    return url;
  }
  // Without "//" the rest is a path, which always parses.
  if (rest.starts_with("//") && !parse_authority(rest.substr(2), false, url)) return std::nullopt;
  return url;
}

// Only the three spellings count, and only when written plainly: a percent-escape, a trailing
// dot or a character that needs IDNA mapping could make an HTTP client resolve the name instead
// of taking it as the loopback address.
bool is_loopback(const ParsedUrl& url) {
  if (url.host != "localhost" && url.host != "127.0.0.1" && url.host != "[::1]") return false;
  return is_ascii(url.written_host) && url.written_host.find('%') == std::string_view::npos &&
         !url.written_host.ends_with('.');
}

}  // namespace

Result<std::string> validate_backend_base_url(std::string_view text) {
  if (!has_only_printable_characters(text)) return refuse(kInvalidMessage);
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.starts_with(' ') || trimmed.ends_with(' ')) return refuse(kInvalidMessage);

  std::optional<ParsedUrl> url = parse_url(trimmed);
  if (!url) return refuse(kInvalidMessage);

  const bool loopback = url->scheme == "http" && is_loopback(*url);
  if (url->scheme != "https" && !loopback) return refuse(kPlaintextMessage);

  if (url->has_at_sign || url->has_query || url->has_fragment || !url->path_is_root) {
    return refuse(kNotOriginMessage);
  }
  // The text is used as written, so it must already be in the form the parser reads it as.
  if (!url->two_plain_slashes || url->written_host.find('%') != std::string_view::npos) {
    return refuse(kInvalidMessage);
  }
  if (url->text_after_authority) return refuse(kNotOriginMessage);
  return std::string(trimmed);
}

}  // namespace brim
