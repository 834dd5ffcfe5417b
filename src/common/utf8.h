// UTF-8 helpers for texts that come from the file system or from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brim {

bool is_valid_utf8(std::string_view bytes);

// True when every byte is below 0x80.
inline bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The text with every invalid sequence replaced by U+FFFD, the way paths are shown to people.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` that has at most `max_bytes` bytes and ends on a
// character boundary.
std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes);

// Decodes one scalar value at `pos` of valid UTF-8 text and advances `pos`.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a scalar value.
void utf8_append(std::string& out, char32_t cp);

// True when `text` begins with `prefix` ignoring ASCII letter case; `prefix` is lower case.
inline bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Unicode white space (the White_Space property), as trimmed from names and texts.
bool is_unicode_whitespace(char32_t cp);

// The text without the leading and trailing characters for which `pred` holds (valid UTF-8).
template <class Pred>
std::string_view trim_utf8(std::string_view text, Pred&& pred) {
  while (!text.empty()) {
    std::size_t pos = 0;
    if (!pred(utf8_next(text, pos)) || pos > text.size()) break;
    text.remove_prefix(pos);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!pred(utf8_next(text, pos))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// The text without leading and trailing Unicode white space (valid UTF-8 expected).
std::string_view trim_unicode_whitespace(std::string_view text);

// True when the text is empty or only Unicode white space.
bool is_blank_text(std::string_view text);

}  // namespace brim
