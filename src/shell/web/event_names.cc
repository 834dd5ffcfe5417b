/*
 * Checks event names one decoded code point at a time against a small ASCII set and ICU's
 * alphabetic and numeric classes.
 */
#include "shell/web/event_names.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/utf8.h"

namespace brim::shell {

namespace {

bool allowed(char32_t c) {
  if (c == '-' || c == '/' || c == ':' || c == '_') return true;
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // Beyond ASCII, ICU decides: alphabetic code points and decimal, letter or other numbers pass,
  // e.g. "é" or "²".
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  // Invalid UTF-8 is refused first, so utf8_next only ever decodes well-formed text.
  if (!is_valid_utf8(name)) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    if (!allowed(utf8_next(name, pos))) return false;
  }
  return true;
}

std::string invalid_event_name_text(std::string_view name) {
  return fmt::format(
      "Event name \"{}\" refused: only letters, digits, '-', '/', ':' and '_' are permitted",
      utf8_lossy(name));
}

}  // namespace brim::shell
