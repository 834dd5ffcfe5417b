/*
 * Makes random version-4 UUIDs from OpenSSL's RAND_bytes and recognises UUID text. try_new_uuid_v4
 * reports a failing source, while new_uuid_v4 prints that message and aborts. parses_as_uuid
 * checks the form only, not the version or variant bits.
 */
#include "common/uuid.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace brim {

MsgResult<std::string> try_new_uuid_v4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(std::string("secure random source failed"));
  }
  // The top nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10 (the
  // variant), leaving 122 random bits.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string new_uuid_v4() {
  auto id = try_new_uuid_v4();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    std::abort();
  }
  return std::move(*id);
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hyphenated(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

}  // namespace

bool parses_as_uuid(std::string_view t) {
  if (t.size() == 32) {
    for (char c : t) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  // The braced and URN forms are cut to their 36 inner characters; the "urn:uuid:" prefix must be
  // lower case.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated(t.substr(1, 36));
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") return hyphenated(t.substr(9));
  return hyphenated(t);
}

}  // namespace brim
