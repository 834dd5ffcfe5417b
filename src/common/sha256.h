// SHA-256 digests (OpenSSL), as 64 lowercase hexadecimal digits or as the 32 raw bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct evp_md_ctx_st;

namespace brim {

// A digest computed piece by piece, for content that is read in parts. One thread at a time.
// A failure inside the library (only when it runs out of memory) is kept and reported by
// `finish`.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given since construction or the last finish; the hasher then
  // starts over.
  MsgResult<std::string> finish();      // 32 bytes
  MsgResult<std::string> finish_hex();  // 64 lowercase hexadecimal digits

 private:
  void start();

  struct FreeContext {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
  bool failed_ = false;
};

// The digest of `bytes` in one call.
MsgResult<std::string> sha256_hex(std::string_view bytes);

// Bytes as lowercase hexadecimal digits, two per byte.
std::string to_lower_hex(std::string_view bytes);

}  // namespace brim
