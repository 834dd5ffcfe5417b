/*
 * These builders make CoreError values from a code and a message, copying or moving the message
 * in, and format errors as texts. None of them sets `http_status`, so it stays 0.
 */
#include "common/error.h"

#include <cstring>

#include <fmt/format.h>

namespace brim {

CoreError core_error(std::string_view code, std::string_view message) {
  return CoreError{std::string(code), std::string(message)};
}

CoreError core_error_formatted(std::string_view code, std::string&& message) {
  return CoreError{std::string(code), std::move(message)};
}

CoreError out_of_memory_error() { return core_error(codes::kLocalError, kOutOfMemoryMessage); }

CoreError invalid_request(std::string message) {
  return core_error_formatted(codes::kInvalidRequest, std::move(message));
}

CoreError as_local_error(std::string message) {
  return CoreError{std::string(codes::kLocalError), std::move(message)};
}

// Code "local_error" with message "out of memory" gives "local_error: out of memory".
std::string to_command_text(const CoreError& error) {
  return fmt::format("{}: {}", error.code, error.message);
}

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errno_value);
}

}  // namespace brim
