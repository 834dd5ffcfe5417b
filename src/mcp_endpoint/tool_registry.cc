#include "mcp_endpoint/tool_registry.h"

#include "mcp_endpoint/call_result.h"

namespace brim::mcp {

std::vector<nlohmann::ordered_json> ToolRegistry::list_tool_descriptors() const {
  // The map is ordered by name already, byte by byte.
  std::vector<nlohmann::ordered_json> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry.descriptor);
  return out;
}

CallOutcome ToolRegistry::call_tool(const McpEndpointServer& server, std::string_view name,
                                    std::optional<nlohmann::json> arguments) const {
  if (arguments && !arguments->is_null() && !arguments->is_object()) {
    return JsonRpcError{kMethodNotFoundCode, "tools/call"};
  }
  const auto found = entries_.find(name);
  if (found == entries_.end() || !found->second.adapter) {
    return JsonRpcError{kInvalidParamsCode, "tool not found"};
  }
  CallOutcome outcome = found->second.adapter(server, std::move(arguments));
  // Arguments that did not decode reach the agent as a tool result, not as a protocol error.
  if (auto* error = std::get_if<JsonRpcError>(&outcome);
      error && error->code == kInvalidParamsCode &&
      error->message.starts_with(kDecodingFailurePrefix)) {
    return decoding_failure_result(std::move(error->message));
  }
  return outcome;
}

}  // namespace brim::mcp
