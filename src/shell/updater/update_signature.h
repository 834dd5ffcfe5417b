// The signature check of update packages, in the format of the minisign tool.
//
// The public key setting is the base64 of a two-line text: an untrusted comment, then the base64
// of "Ed" + the 8-byte key id + the 32-byte Ed25519 public key.
//
// A package's signature is the base64 of a four-line text:
//   untrusted comment: ...
//   base64("ED" + key id + Ed25519 signature of the BLAKE2b-512 digest of the package)
//   trusted comment: ...
//   base64(Ed25519 signature of (the 64 signature bytes + the trusted comment's text))
// Only the prehashed "ED" form is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brim::shell {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads the public key setting.
MsgResult<UpdatePublicKey> read_update_public_key(std::string_view base64_text);

// Reads a signature (its base64 form). Fails for a malformed text and for any algorithm but "ED".
MsgResult<UpdateSignature> read_update_signature(std::string_view base64_text);

// The BLAKE2b-512 digest of a package, fed piece by piece.
class PackageDigest {
 public:
  PackageDigest();
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks the key id and the trusted comment's signature (which needs no package).
MsgResult<void> verify_trusted_comment(const UpdateSignature& signature,
                                       const UpdatePublicKey& key);

// The version the trusted comment names: split at tabs and blanks, it holds exactly one field
// "version:{v}" (as `minisign -S -t 'version:X.Y.Z'` writes it). Fails with "the update's
// signature does not name its version" otherwise. Read it only from a verified signature.
MsgResult<std::string> signed_update_version(const UpdateSignature& signature);

// Checks the key id, the package's signature over `digest` and the trusted comment's signature.
MsgResult<void> verify_update_signature(const UpdateSignature& signature,
                                        const UpdatePublicKey& key,
                                        const std::array<std::uint8_t, 64>& digest);

}  // namespace brim::shell
