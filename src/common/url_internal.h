// Pieces of the URL reader shared by its two source files; not for use elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace brim::url_internal {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Characters that no host may contain, whatever the scheme.
bool is_forbidden_host_char(char c);

// The text between the brackets of an IPv6 host; the result is bracketed again, written as
// browsers write it: lower-case hexadecimal pieces, the first longest run of two or more zero
// pieces as "::", and never a dotted IPv4 tail.
std::optional<std::string> parse_ipv6(std::string_view inside);

// The host of an http(s), ws(s), ftp or file URL, serialised: a lower-case ASCII domain, a
// dotted-decimal IPv4 address or a bracketed IPv6 address.
std::optional<std::string> parse_special_host(std::string_view input);

}  // namespace brim::url_internal
