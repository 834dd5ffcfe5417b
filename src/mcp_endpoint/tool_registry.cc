#include "mcp_endpoint/tool_registry.h"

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
  const auto found = entries_.find(name);
  if (found == entries_.end() || !found->second.adapter) {
    return JsonRpcError{-32602, "tool not found"};
  }
  return found->second.adapter(server, std::move(arguments));
}

}  // namespace brim::mcp
