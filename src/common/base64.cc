/*
 * Encoding turns each group of three bytes into four alphabet characters and pads a short last
 * group with "=". Decoding gathers six bits per character and emits a byte whenever eight or more
 * are held. A 256-entry table built at compile time maps each byte value to its alphabet index or
 * to -1, so each character is checked and translated with one lookup.
 */
#include "common/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace brim {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kNotInAlphabet = -1;

// Every byte value not in the alphabet, "=" included, keeps -1.
constexpr std::array<int, 256> make_values() {
  std::array<int, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return values;
}

constexpr std::array<int, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four characters per started group of three: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[group >> 18 & 0x3F]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    out.push_back(kAlphabet[group >> 6 & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One remaining byte 0x4D gives the group 0x4D0000, whose top two sextets 19 and 16 encode as
    // "TQ", then "==".
    const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[group >> 18 & 0x3F]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

MsgResult<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("base64 text is empty"));
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("base64 length {} is not a multiple of 4", text.size()));
  }
  // Padding may only end the last group: "xy==" or "xyz=".
  std::size_t padding = 0;
  // Only the last two characters are looked at; an "=" earlier in the text is counted as data, and
  // the loop reports it with its offset.
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  const std::size_t data_chars = text.size() - padding;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  // The padding characters are left out of the loop.
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int value = kValues[static_cast<unsigned char>(text[i])];
    if (value == kNotInAlphabet) {
      if (text[i] == '=') {
        return std::unexpected(fmt::format("base64 padding at offset {} is not at the end", i));
      }
      return std::unexpected(fmt::format("character at offset {} is not base64", i));
    }
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    bit_count += 6;
    // For "QQ==" the two sextets 16 and 16 make 12 bits; eight of them give 0x41, and 4 zero bits
    // remain.
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>(bits >> bit_count & 0xFF));
      // Only the bits not yet emitted are kept, so after the loop `bits` holds exactly the
      // leftovers that the padding check tests.
      bits &= (1u << bit_count) - 1;
    }
  }
  // What is left did not reach a byte: 4 bits before "==", 2 before "=".
  if (bits != 0) return std::unexpected(std::string("base64 padding bits are not zero"));
  return out;
}

}  // namespace brim
