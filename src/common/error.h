// The error value of the desktop core and the project store, and the Result types that carry it.
//
// `CoreError` is what the core hands to its callers (front-end commands, agent tools, the
// generation observer). The lower layers of the project store fail with plain English messages
// (`MsgResult`); the core wraps those with `as_local_error`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brim {

struct CoreError {
  std::string code;
  std::string message;
  // The status of the service's answer when the error lies in an answer the service sent whole:
  // its refusal (an answer of 400 or more, as the service client maps it), or an answer below 400
  // read to its end that is not JSON. 0 for every other failure (no answer, one that broke off or
  // may have, a local failure). It tells a refusal from a local failure of the same code, and an
  // answer that would come the same again from one spoilt on the way; two errors are equal by code
  // and message alone.
  long http_status = 0;

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.code == b.code && a.message == b.message;
  }
};

template <class T>
using Result = std::expected<T, CoreError>;

// A failure of the project store's lower layers: an English message without a code.
template <class T>
using MsgResult = std::expected<T, std::string>;

// The fixed error codes of the core and the project store.
namespace codes {
inline constexpr std::string_view kCoreUnavailable = "core_unavailable";
inline constexpr std::string_view kNoActiveProject = "no_active_project";
inline constexpr std::string_view kProjectMismatch = "project_mismatch";
inline constexpr std::string_view kLocalError = "local_error";
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kInvalidFile = "invalid_file";
inline constexpr std::string_view kInvalidProject = "invalid_project";
inline constexpr std::string_view kProjectUnavailable = "project_unavailable";
inline constexpr std::string_view kProjectLockFailed = "project_lock_failed";
inline constexpr std::string_view kProjectOwned = "project_owned";
inline constexpr std::string_view kIdempotencyConflict = "idempotency_conflict";
inline constexpr std::string_view kAssetMissing = "asset_missing";
inline constexpr std::string_view kNodeNotFound = "node_not_found";
inline constexpr std::string_view kGenerationInFlight = "generation_in_flight";
inline constexpr std::string_view kInvalidGalleryAsset = "invalid_gallery_asset";
inline constexpr std::string_view kExportFailed = "export_failed";
inline constexpr std::string_view kTooManyImports = "too_many_imports";
inline constexpr std::string_view kImportUnavailable = "import_unavailable";
// The maker's service: the code tells the caller what to do next.
inline constexpr std::string_view kNotAuthenticated = "not_authenticated";  // refresh, retry once
inline constexpr std::string_view kApiUnavailable = "api_unavailable";      // no usable answer
inline constexpr std::string_view kApiTransient = "api_transient";          // try again later
inline constexpr std::string_view kApiError = "api_error";                  // refused for good
inline constexpr std::string_view kAuthUnavailable = "auth_unavailable";
inline constexpr std::string_view kDeliveryFailed = "delivery_failed";
// The model catalog could not be fetched, read or trusted.
inline constexpr std::string_view kCatalogUnavailable = "catalog_unavailable";
}  // namespace codes

// The message of every core lock that a failed holder left unusable.
inline constexpr std::string_view kPoisonedLockMessage = "desktop core state lock is poisoned";
// The message of a `local_error` for an allocation that failed while a core lock was held.
inline constexpr std::string_view kOutOfMemoryMessage = "out of memory";
// `local_error` "out of memory": the answer to work that failed to allocate.
CoreError out_of_memory_error();

// Builds a CoreError from two texts, copying both.
CoreError core_error(std::string_view code, std::string_view message);
// Builds a CoreError from a code and an already formatted message, taking the message over.
CoreError core_error_formatted(std::string_view code, std::string&& message);
// `invalid_request` with an already formatted message.
CoreError invalid_request(std::string message);
// Wraps a failure message of the project store as `local_error`, message unchanged.
CoreError as_local_error(std::string message);

// The text a front-end command rejects with: code, colon, blank, message.
std::string to_command_text(const CoreError& error);

// The operating system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace brim

#define BRIM_CONCAT_INNER_(a, b) a##b
#define BRIM_CONCAT_(a, b) BRIM_CONCAT_INNER_(a, b)

// Returns the error of a failed Result (or MsgResult) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                  \
  do {                                                         \
    auto&& brim_status_ = (expr);                              \
    if (!brim_status_) {                                       \
      return std::unexpected(std::move(brim_status_).error()); \
    }                                                          \
  } while (0)

// Declaration form: ASSIGN_OR_RETURN(auto value, compute());
#define ASSIGN_OR_RETURN(decl, expr) \
  ASSIGN_OR_RETURN_IMPL_(BRIM_CONCAT_(brim_result_, __LINE__), decl, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)     \
  auto tmp = (expr);                                \
  if (!tmp) {                                       \
    return std::unexpected(std::move(tmp).error()); \
  }                                                 \
  decl = std::move(*tmp)
