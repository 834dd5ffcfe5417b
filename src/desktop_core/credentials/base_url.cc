#include "desktop_core/credentials/base_url.h"

#include <algorithm>
#include <optional>

#include "common/url.h"
#include "common/utf8.h"

namespace brim {
namespace {

constexpr std::string_view kInvalidMessage = "backend base URL is invalid";
constexpr std::string_view kPlaintextMessage =
    "plaintext backend URLs are permitted only on loopback";
constexpr std::string_view kNotOriginMessage = "backend base URL must contain only an origin";

std::unexpected<CoreError> refuse(std::string_view message) {
  return std::unexpected(core_error(kInvalidBaseUrlCode, message));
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
