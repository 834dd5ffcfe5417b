/*
 * Turns the host of a special-scheme URL into the form a browser serialises. parse_special_host
 * sends bracketed text to parse_ipv6, which reads it with inet_pton and writes it anew. Other text
 * is percent-decoded, mapped to ASCII by domain_to_ascii, screened for forbidden characters and,
 * when its last label is numeric, read as IPv4 by parse_ipv4. domain_to_ascii only lower-cases
 * plain ASCII and sends the rest through ICU's UTS #46. The one shared state is the ICU handle
 * that uts46 opens on first use and keeps.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/url_internal.h"

namespace brim::url_internal {
namespace {

using namespace std::string_view_literals;

// There is always at least one part: "" gives [""] and "a." gives ["a", ""], so callers may take
// back() without checking.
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

bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  // The host is decoded before this check, so a '%' still present (from "%zz" or "%25") refuses
  // it.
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
  // Clamping keeps value * radix from overflowing on long parts; 2^33 is above every limit the
  // callers test. A bare "0x" reads as zero.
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
  // All-decimal labels count even when they fail to parse, such as "09" (octal with a 9), so
  // parse_ipv4 refuses the host instead of it being kept as a domain.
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
  // C++ runs this initialiser once even when threads race; if ICU fails to open, nullptr stays and
  // every non-ASCII or "xn--" host is refused.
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
  // Plain ASCII with no "xn--" label needs only lower-casing; Punycode labels go to ICU so that
  // invalid ones are refused.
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
  // The first buffer is a guess; on overflow ICU reports the needed length, so the second attempt
  // fits. The size cap above keeps these sizes within int32_t.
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

}  // namespace

bool is_forbidden_host_char(char c) {
  // The string_view literal keeps the leading NUL in the set; read as a plain C string the set
  // would end there and be empty.
  constexpr std::string_view kForbidden = "\0\t\n\r #/:<>?@[\\]^|"sv;
  return kForbidden.find(c) != std::string_view::npos;
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = static_cast<unsigned>(address.s6_addr[2 * i]) << 8 | address.s6_addr[2 * i + 1];
  }
  std::size_t compress = 8;  // none
  // best starts at 1 so only runs of two or more zeros compress, and the strict > keeps the first
  // of equal runs: 2001:db8:0:0:1:0:0:1 gives [2001:db8::1:0:0:1].
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == compress) {
      // The previous piece already wrote its ':', so one more makes "::". The skip lands on the
      // run's last zero, so a run to the end gives "[1::]".
      out += i == 0 ? "::" : ":";
      while (i + 1 < 8 && pieces[i + 1] == 0) ++i;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_special_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Percent-decoding comes before IDNA, so "%41" becomes "a". The IPv4 test sees the mapped ASCII,
  // in which full-width digits have become plain digits.
  std::optional<std::string> ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (std::ranges::any_of(*ascii, is_forbidden_domain_char)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace brim::url_internal
