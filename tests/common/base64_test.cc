/*
 * Tests base64_encode and base64_decode, the standard alphabet with padding. The cases cover known
 * examples in both directions, round trips of every length, and a strict decoder. The decoder
 * refuses whitespace, the URL-safe characters, misplaced or extra padding and nonzero leftover
 * bits, and it says what is wrong in a message.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brim {
namespace {

// The round trip is skipped for empty input because the decoder refuses empty text, as the last
// test shows.
TEST(Base64, EncodesTheStandardExamples) {
  // RFC 4648, section 10, and bytes that use "+" and "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    if (!bytes.empty()) {
      EXPECT_EQ(base64_decode(text), bytes);
    }
  }
}

// The inputs are suffixes of the 256 byte values, so every byte value appears and every length
// from 1 to 256 gives each of the three possible remainders modulo 3.
TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (std::size_t length = 1; length <= all.size(); ++length) {
    const std::string bytes = all.substr(all.size() - length);
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded) << "length " << length << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << "length " << length;
  }
}

// Each case breaks a single rule: length, alphabet, whitespace, where the padding is, how much
// padding there is, or leftover bits.
TEST(Base64, RefusesEveryFlaw) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"length 1", "Z"},
      {"length 3", "Zm9"},
      {"length 5", "Zm9vY"},
      {"missing padding", "Zm8"},
      {"blank inside", "Zm9v YmFy"},
      {"trailing blank", "Zm9vYmFy    "},
      {"line break", "Zm9v\nYmFy"},
      {"line break at the end", "Zm9vYmE=\r\n"},
      {"tab", "Zm9v\tYmE"},
      {"URL-safe minus", "-_-_"},
      {"URL-safe underscore", "Zm9_"},
      {"NUL", std::string("Zm\0v", 4)},
      {"non-ASCII", "Zm9\xc3\xa9"},
      {"padding in the first of two groups", "Zg==Zm9v"},
      {"padding second in a group", "Z=9v"},
      {"padding third, data fourth", "Zm=v"},
      {"padding at the start", "=Zm9"},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"padding then more groups", "Zm8=Zm8="},
      {"bits after two-byte group", "Zm9="},  // "fo" is "Zm8="
      {"bits after one-byte group", "Zh=="},  // "f" is "Zg=="
      {"bits after one-byte group, low bit", "QR=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = base64_decode(c.text);
    EXPECT_FALSE(decoded) << "decoded to " << decoded.value_or("");
  }
  // QQ== decodes, so QR== is refused only because its second character sets a bit that a one-byte
  // group throws away.
  EXPECT_EQ(base64_decode("QQ=="), "A");
}

// Each message names the flaw and, where it has one, the zero-based offset, like the newline at
// offset 4 or the first '=' at offset 2.
TEST(Base64, FlawsAreDescribed) {
  EXPECT_EQ(base64_decode(""), std::unexpected(std::string("base64 text is empty")));
  EXPECT_EQ(base64_decode("Zm9vY"),
            std::unexpected(std::string("base64 length 5 is not a multiple of 4")));
  EXPECT_EQ(base64_decode("Zm9v\nYmF"),
            std::unexpected(std::string("character at offset 4 is not base64")));
  EXPECT_EQ(base64_decode("Zg==Zm9v"),
            std::unexpected(std::string("base64 padding at offset 2 is not at the end")));
  EXPECT_EQ(base64_decode("Zh=="),
            std::unexpected(std::string("base64 padding bits are not zero")));
}

}  // namespace
}  // namespace brim
