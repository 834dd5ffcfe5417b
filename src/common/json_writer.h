// JSON text in the forms the system writes: compact, or indented by two spaces with no final
// newline. Object members come out in the order the value holds them, so records use
// `nlohmann::ordered_json` (field order) and held values use `nlohmann::json` (ascending byte
// order of the key at every depth).
//
// Numbers: integers stay integers; a double is written as the shortest text that reads back
// the same, and a whole double keeps ".0" (1.0, 120.0). Strings escape only the quotation mark,
// the backslash and control characters; the slash and non-ASCII text are written as they are.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace brim::json {

std::string to_compact(const nlohmann::json& value);
std::string to_compact(const nlohmann::ordered_json& value);
std::string to_pretty(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);

// The shortest decimal text of a finite double that reads back the same, with ".0" on whole
// numbers and an exponent only for very large or very small magnitudes (1e20, 1.5e-7).
std::string format_double(double value);

// Appends `text` as a JSON string literal.
void append_quoted(std::string& out, std::string_view text);

}  // namespace brim::json
