/*
 * Computes SHA-256 through OpenSSL's EVP interface. A hasher keeps one context, and a sticky
 * `failed_` flag records any library failure until `finish` reports it. `finish` always restarts
 * the context, so one hasher can compute several digests in turn.
 */
#include "common/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <utility>

namespace brim {

namespace {

constexpr std::string_view kUnavailable = "SHA-256 could not be computed";

}  // namespace

void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

// If `EVP_MD_CTX_new` returns null, `start` marks the hasher failed, and every later call then
// reports failure.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) { start(); }
Sha256::~Sha256() = default;
// A moved-from hasher has no context left; it only reports failure.
Sha256::Sha256(Sha256&& other) noexcept
    : context_(std::move(other.context_)), failed_(std::exchange(other.failed_, true)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  context_ = std::move(other.context_);
  failed_ = std::exchange(other.failed_, true);
  return *this;
}

void Sha256::start() {
  // `start` is called again after each `finish`, so `failed_` is cleared whenever the context can
  // be set up again.
  failed_ = !context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
}

void Sha256::update(std::string_view bytes) {
  // Once failed, further input is ignored. Empty input needs no library call.
  if (failed_ || bytes.empty()) return;
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) failed_ = true;
}

MsgResult<std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest counts only if finalising succeeded and produced exactly 32 bytes.
  const bool ok =
      !failed_ && EVP_DigestFinal_ex(context_.get(), digest, &length) == 1 && length == 32;
  // The library's error queue belongs to this thread; leave it empty for the next caller.
  ERR_clear_error();
  start();
  if (!ok) return std::unexpected(std::string(kUnavailable));
  return std::string(reinterpret_cast<const char*>(digest), length);
}

MsgResult<std::string> Sha256::finish_hex() {
  ASSIGN_OR_RETURN(std::string digest, finish());
  return to_lower_hex(digest);
}

MsgResult<std::string> sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

std::string to_lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // The high four bits become the first digit and the low four the second: byte 0xAB gives "ab".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace brim
