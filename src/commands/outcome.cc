/*
 * Writes command answers as JSON text. Strings and string lists are quoted by hand through the
 * shared JSON writer, and any other value is made compact by the JSON library, whose exceptions
 * become a rejection.
 */
#include "commands/outcome.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace brim::commands {

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// An empty list gives "[]"; items are joined by commas with no spaces.
std::string json_string_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_quoted(out, texts[i]);
  }
  out.push_back(']');
  return out;
}

Outcome json_result(const nlohmann::json& value) {
  try {
    return json::to_compact(value);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("JSON error: {}", e.what()));
  }
}

}  // namespace brim::commands
