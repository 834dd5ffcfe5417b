// What a command body answers: the compact JSON text of its result, or the one text the call is
// rejected with.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brim::commands {

using Outcome = std::expected<std::string, std::string>;

// A CoreError rejects with its code, ": " and its message.
inline std::unexpected<std::string> reject(const CoreError& error) {
  return std::unexpected(to_command_text(error));
}
// Plain failures (registry, asset scope, folder lookup, platform) reject with their text.
inline std::unexpected<std::string> reject(std::string message) {
  return std::unexpected(std::move(message));
}

inline constexpr std::string_view kNullJson = "null";

// A text as a JSON string literal.
std::string json_string(std::string_view text);
// A list of texts as a JSON array.
std::string json_string_list(const std::vector<std::string>& texts);

// The compact text of a body's result value. Writing it is the only step after the body that
// uses the JSON library; a failure there rejects with "JSON error: " and the library's text.
Outcome json_result(const nlohmann::json& value);

}  // namespace brim::commands
