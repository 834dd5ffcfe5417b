/*
 * Turns a tool's outcome into an MCP CallToolResult. A failure first becomes an error/message
 * object. The value then has invalid UTF-8 replaced in every string and key, and is written both
 * as compact text content and as structured content. Also builds the bare error answer for
 * arguments that did not decode.
 */
#include "mcp_endpoint/call_result.h"

#include "common/json_writer.h"
#include "common/utf8.h"
#include "desktop_core/graph/gallery_search.h"

namespace brim::mcp {

namespace {

// Replaces every text (keys included) that is not valid UTF-8 by its lossy form.
void make_valid_utf8(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!is_valid_utf8(text)) text = utf8_lossy(text);
  } else if (value.is_array()) {
    for (auto& item : value) make_valid_utf8(item);
  } else if (value.is_object()) {
    bool keys_valid = true;
    for (auto& [key, item] : value.items()) {
      make_valid_utf8(item);
      if (!is_valid_utf8(key)) keys_valid = false;
    }
    // Keys cannot be renamed in place, so the object is rebuilt only when some key is invalid,
    // moving over the values already repaired above. Two keys with the same lossy form collapse
    // into one, and the later in iteration order wins.
    if (!keys_valid) {
      nlohmann::json rebuilt = nlohmann::json::object();
      for (auto& [key, item] : value.items()) rebuilt[utf8_lossy(key)] = std::move(item);
      value = std::move(rebuilt);
    }
  }
}

nlohmann::ordered_json text_content(std::string text) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return nlohmann::ordered_json::array({std::move(item)});
}

}  // namespace

nlohmann::ordered_json tool_result_to_call_result(ToolOutcome outcome) {
  const bool is_error = !outcome.has_value();
  nlohmann::json value;
  if (is_error) {
    value = nlohmann::json::object();
    value["error"] = std::move(outcome.error().code);
    value["message"] = std::move(outcome.error().message);
  } else {
    value = std::move(*outcome);
  }
  // This runs before the text is written, so the content text and structuredContent carry the same
  // repaired strings.
  make_valid_utf8(value);
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["content"] = text_content(brim::json::to_compact(value));
  result["structuredContent"] = nlohmann::ordered_json(std::move(value));
  result["isError"] = is_error;
  return result;
}

nlohmann::ordered_json decoding_failure_result(std::string message) {
  if (!is_valid_utf8(message)) message = utf8_lossy(message);
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["content"] = text_content(std::move(message));
  result["isError"] = true;
  return result;
}

ToolOutcome json_value_result(nlohmann::json value) { return value; }

ToolOutcome search_result_to_value(const GallerySearchPage& page) {
  return gallery_page_to_agent_value(page);
}

}  // namespace brim::mcp
