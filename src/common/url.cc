#include "common/url.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/url_internal.h"
#include "common/utf8.h"

namespace brim {
namespace {

using namespace url_internal;

// ---- URLs ----

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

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

// `rest` starts right after the slashes that introduce the authority of a special URL.
bool parse_special_authority(std::string_view rest, ParsedUrl& url) {
  const std::size_t end = rest.find_first_of("/?#\\");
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

// ---- URLs of other schemes ----

// The percent-encode sets of the URL Standard. Each holds the C0 controls and every byte from
// 0x7F up (so every byte of a non-ASCII character), plus the characters listed.
enum class EncodeSet { kC0Control, kFragment, kQuery, kPath, kUserinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7F) return true;
  constexpr std::string_view kFragmentExtra = " \"<>`";
  constexpr std::string_view kQueryExtra = " \"#<>";
  constexpr std::string_view kPathExtra = " \"#<>?^`{}";
  constexpr std::string_view kUserinfoExtra = " \"#<>?^`{}/:;=@[\\]|";
  std::string_view extra;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      extra = kFragmentExtra;
      break;
    case EncodeSet::kQuery:
      extra = kQueryExtra;
      break;
    case EncodeSet::kPath:
      extra = kPathExtra;
      break;
    case EncodeSet::kUserinfo:
      extra = kUserinfoExtra;
      break;
  }
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_encoding(byte, set)) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

// The URL record of a scheme that is not special, as the URL Standard keeps it.
struct NonSpecialUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint32_t> port;
  bool opaque = false;      // the path is one text ("mailto:x") rather than segments
  std::string opaque_path;  // when opaque
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// A host of a scheme that is not special is kept as written, escaped, unless it is an IPv6
// address. It may be empty.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (std::ranges::any_of(input, is_forbidden_host_char)) return std::nullopt;
  return encoded(input, EncodeSet::kC0Control);
}

// The query and fragment that may follow a path; `rest` starts with "?" or "#" or is empty.
void take_query_and_fragment(std::string_view rest, NonSpecialUrl& url) {
  if (rest.starts_with('?')) {
    const std::size_t hash = rest.find('#');
    url.query = encoded(rest.substr(1, hash == std::string_view::npos ? rest.npos : hash - 1),
                        EncodeSet::kQuery);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (rest.starts_with('#')) url.fragment = encoded(rest.substr(1), EncodeSet::kFragment);
}

// Segments of a path, read from just after its first "/" up to "?", "#" or the end; answers
// where the path ended. "." and ".." segments (escaped dots too) are resolved as they come.
std::size_t take_path_segments(std::string_view text, NonSpecialUrl& url) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
    const std::string segment = encoded(text.substr(start, end - start), EncodeSet::kPath);
    const bool slash_follows = end < text.size() && text[end] == '/';
    if (is_double_dot(segment)) {
      if (!url.path.empty()) url.path.pop_back();
      if (!slash_follows) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!slash_follows) url.path.emplace_back();
    } else {
      url.path.push_back(segment);
    }
    if (!slash_follows) return end;
    start = end + 1;
  }
}

// `rest` is everything after "scheme:".
std::optional<NonSpecialUrl> parse_non_special(std::string scheme, std::string_view rest) {
  NonSpecialUrl url;
  url.scheme = std::move(scheme);

  if (!rest.starts_with('/')) {
    // "mailto:someone": one opaque path. A blank right before the query or fragment is escaped so
    // that the serialised text does not end its path in a blank.
    const std::size_t end = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, end);
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] == ' ' && i + 1 == path.size() && end != std::string_view::npos) {
        url.opaque_path += "%20";
      } else {
        append_encoded(url.opaque_path, path.substr(i, 1), EncodeSet::kC0Control);
      }
    }
    url.opaque = true;
    take_query_and_fragment(end == std::string_view::npos ? std::string_view() : rest.substr(end),
                            url);
    return url;
  }

  if (!rest.starts_with("//")) {
    // A path without a host.
    rest.remove_prefix(1);
    const std::size_t end = take_path_segments(rest, url);
    take_query_and_fragment(rest.substr(end), url);
    return url;
  }

  rest.remove_prefix(2);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  std::string_view host_and_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // Every "@" but the last belongs to the user information, escaped; its first ":" separates
    // the password.
    std::string userinfo;
    for (char c : authority.substr(0, at)) {
      if (c == '@') {
        userinfo += "%40";
      } else {
        userinfo.push_back(c);
      }
    }
    const std::size_t colon = userinfo.find(':');
    url.username = encoded(std::string_view(userinfo).substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string::npos) {
      url.password = encoded(std::string_view(userinfo).substr(colon + 1), EncodeSet::kUserinfo);
    }
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty()) return std::nullopt;
  }

  // A colon inside brackets belongs to an IPv6 address.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    const char c = host_and_port[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = host_and_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return std::nullopt;
    const std::string_view port = host_and_port.substr(colon + 1);
    if (!std::ranges::all_of(port, is_ascii_digit)) return std::nullopt;
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      url.port = value;
    }
  }
  url.host = parse_opaque_host(host);
  if (!url.host) return std::nullopt;

  if (after.starts_with('/')) {
    after.remove_prefix(1);
    after.remove_prefix(take_path_segments(after, url));
  }
  take_query_and_fragment(after, url);
  return url;
}

std::string serialize(const NonSpecialUrl& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque) {
    out += url.opaque_path;
  } else {
    // Without a host, a path that begins with an empty segment would read as "//host".
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    for (const std::string& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// The scheme of a URL text, lower case, and the position of its ":"; nullopt when the text does
// not begin with a scheme.
std::optional<std::pair<std::string, std::size_t>> take_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                 text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme.push_back(ascii_lower(c));
  return std::pair{std::move(scheme), colon};
}

// What browsers do to a URL text before they parse it.
std::string clean_input(std::string_view text) {
  const auto is_c0_or_blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_blank(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  auto scheme = take_scheme(text);
  if (!scheme) return std::nullopt;
  ParsedUrl url;
  url.scheme = std::move(scheme->first);
  std::string_view rest = text.substr(scheme->second + 1);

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
    if (!parse_special_authority(rest.substr(skipped), url)) return std::nullopt;
    return url;
  }
  if (!parse_non_special(url.scheme, rest)) return std::nullopt;
  return url;
}

bool parses_as_url(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  return parse_url(clean_input(text)).has_value();
}

std::optional<std::string> serialize_non_special_url(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string cleaned = clean_input(text);
  auto scheme = take_scheme(cleaned);
  if (!scheme || is_special_scheme(scheme->first)) return std::nullopt;
  auto url = parse_non_special(std::move(scheme->first),
                               std::string_view(cleaned).substr(scheme->second + 1));
  if (!url) return std::nullopt;
  return serialize(*url);
}

}  // namespace brim
