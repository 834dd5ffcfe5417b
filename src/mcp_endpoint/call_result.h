// How a tool's outcome becomes the `CallToolResult` of a `tools/call`, and the conversions the
// tools use to turn their results into JSON values.
//
// A result value is an `nlohmann::json`, so its object members come out in ascending byte order
// of their keys at every depth, in `structuredContent` and in the text alike. Pure functions; any
// thread.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brim {
struct GallerySearchPage;
}

namespace brim::mcp {

// What a tool handler ends with: its result value or the failure it reports.
using ToolOutcome = Result<nlohmann::json>;

// The code of a result that could not be turned into JSON.
inline constexpr std::string_view kSerializationFailed = "serialization_failed";

// {"content": [{"type": "text", "text": compact JSON of v}], "structuredContent": v,
//  "isError": false} for a value; for a failure the same with v = {"error": code, "message":
// message} and "isError" true. Texts that are not valid UTF-8 (paths from the file system) are
// written with U+FFFD in their place, so the answer is always valid JSON.
nlohmann::ordered_json tool_result_to_call_result(ToolOutcome outcome);

// The answer to arguments that did not decode: {"content": [{"type": "text", "text": message}],
// "isError": true}, without structured content.
nlohmann::ordered_json decoding_failure_result(std::string message);

// A JSON value as a tool result; a value never fails to convert.
ToolOutcome json_value_result(nlohmann::json value);

// The result of `to_value()`, or `serialization_failed` with the converter's message when it
// throws.
template <class F>
ToolOutcome json_value_result_of(F&& to_value) {
  try {
    return nlohmann::json(std::forward<F>(to_value)());
  } catch (const std::exception& e) {
    return std::unexpected(core_error(kSerializationFailed, e.what()));
  }
}

// The Gallery search page in the agents' form ("items", "truncated", "unavailableProjects").
ToolOutcome search_result_to_value(const GallerySearchPage& page);

}  // namespace brim::mcp
