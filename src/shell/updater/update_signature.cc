/*
 * Reads an update's public key and its signature from base64 text holding minisign-style lines,
 * and verifies a package against them. The package is hashed in pieces through `PackageDigest`
 * into a 64-byte BLAKE2b digest. `verify_update_signature` first checks the global signature over
 * the signature bytes and the trusted comment, then checks the package signature over the digest.
 * The version from `signed_update_version` is therefore backed by the key only once that first
 * check has passed.
 */
#include "shell/updater/update_signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "common/base64.h"

namespace brim::shell {

namespace {

// `PackageDigest` keeps libsodium's hashing state in its own raw storage, `state_`, cast at each
// call; this check holds that state to 384 bytes.
static_assert(sizeof(crypto_generichash_state) <= 384);

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n' and drops one trailing '\r'. A final newline adds no empty line, while inner
// empty lines are kept: "a\r\nb\n" gives ["a", "b"].
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// As minisign writes a key id: the 8 bytes as one little-endian number, in upper-case hex.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // The bytes are written last first: bytes 01 02 … 08 give "0807060504030201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) out += fmt::format("{:02X}", *byte);
  return out;
}

void ensure_sodium() {
  // Safe to call from several threads and more than once.
  if (sodium_init() < 0) std::abort();
}

}  // namespace

MsgResult<UpdatePublicKey> read_update_public_key(std::string_view base64_text) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("the update public key is invalid: {}", why));
  };
  auto text = base64_decode(base64_text);
  if (!text) return fail(text.error());
  const auto lines = lines_of(*text);
  // Only the first two lines are read; any later line is ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("expected an untrusted comment line and a key line");
  }
  auto record = base64_decode(lines[1]);
  if (!record) return fail(record.error());
  // The 42 bytes are "Ed", an 8-byte key id at offset 2 and a 32-byte key at offset 10.
  if (record->size() != 42 || record->substr(0, 2) != "Ed") {
    return fail("the key line is not an Ed25519 key record");
  }
  UpdatePublicKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  std::memcpy(key.key.data(), record->data() + 10, 32);
  return key;
}

MsgResult<UpdateSignature> read_update_signature(std::string_view base64_text) {
  auto fail = [](std::string_view why) {
    return std::unexpected(fmt::format("the update signature is malformed: {}", why));
  };
  auto text = base64_decode(base64_text);
  if (!text) return fail(text.error());
  const auto lines = lines_of(*text);
  // The order is fixed: untrusted comment, signature record, trusted comment, then the global
  // signature.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(
        "expected an untrusted comment, a signature, a trusted comment and a global signature");
  }
  auto record = base64_decode(lines[1]);
  if (!record) return fail(record.error());
  // The 74 bytes are a 2-byte algorithm tag, an 8-byte key id at offset 2 and a 64-byte signature
  // at offset 10.
  if (record->size() != 74) return fail("the signature line has the wrong length");
  // The length is checked before the tag, so a short record reports its length rather than its
  // algorithm. A plain "Ed" record is refused with its own message.
  if (record->substr(0, 2) != "ED") {
    return std::unexpected(std::string(
        "the update signature uses an unsupported algorithm: only prehashed Ed25519 (ED) "
        "signatures are accepted"));
  }
  auto global = base64_decode(lines[3]);
  if (!global) return fail(global.error());
  if (global->size() != 64) return fail("the global signature has the wrong length");
  UpdateSignature signature;
  std::memcpy(signature.key_id.data(), record->data() + 2, 8);
  std::memcpy(signature.signature.data(), record->data() + 10, 64);
  // The trusted comment is kept as text after its prefix, exactly as it must be signed.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

PackageDigest::PackageDigest() {
  ensure_sodium();
  // An unkeyed hash with the largest output, 64 bytes, which matches the array that `finish`
  // fills.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

// May be called any number of times with parts of the package; together they hash the same as the
// whole.
void PackageDigest::update(std::string_view bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Call once, after the last `update`.
std::array<std::uint8_t, 64> PackageDigest::finish() {
  static_assert(crypto_generichash_BYTES_MAX == 64);
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest.data(),
                           digest.size());
  return digest;
}

MsgResult<void> verify_trusted_comment(const UpdateSignature& signature,
                                       const UpdatePublicKey& key) {
  ensure_sodium();
  // A key-id mismatch is reported with both ids before any signature check, so it does not surface
  // as a bare verification failure.
  if (signature.key_id != key.key_id) {
    return std::unexpected(
        fmt::format("the update was signed with another key (key id {}, expected {})",
                    key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment's text.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the update signature's trusted comment does not verify"));
  }
  return {};
}

MsgResult<std::string> signed_update_version(const UpdateSignature& signature) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> version;
  int fields = 0;
  std::string_view rest = signature.trusted_comment;
  // Splits the comment on blanks and tabs and keeps each field that begins with "version:". For
  // example, "timestamp:1 file:x version:1.2.0" gives "1.2.0".
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(field.size());
    if (field.starts_with(kField)) {
      ++fields;
      version = std::string(field.substr(kField.size()));
    }
  }
  // Zero or several "version:" fields are refused; a single "version:" with nothing after it
  // yields an empty version.
  if (fields != 1) {
    return std::unexpected(std::string("the update's signature does not name its version"));
  }
  return std::move(*version);
}

MsgResult<void> verify_update_signature(const UpdateSignature& signature,
                                        const UpdatePublicKey& key,
                                        const std::array<std::uint8_t, 64>& digest) {
  RETURN_IF_ERROR(verify_trusted_comment(signature, key));
  // The package signature is made over the 64-byte digest, not over the package bytes themselves.
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the update package's signature does not verify"));
  }
  return {};
}

}  // namespace brim::shell
