// UTF-8 helpers for texts that come from the file system or from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brim {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD, the way paths are shown to people.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` that has at most `max_bytes` bytes and ends on a
// character boundary.
std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes);

// Decodes one scalar value at `pos` of valid UTF-8 text and advances `pos`.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a scalar value.
void utf8_append(std::string& out, char32_t cp);

}  // namespace brim
