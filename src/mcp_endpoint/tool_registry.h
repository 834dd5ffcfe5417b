// The seam between an MCP session and its tools: the session server answers `tools/list` from its
// session's `ToolRegistry` and hands every `tools/call` to it, on the endpoint's worker pool
// (never on the network thread).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brim {
class DesktopCore;
class SkillLibrary;
namespace platform {
class AssetScope;
}
}  // namespace brim

namespace brim::mcp {

// What every tool of a session reaches: the one core, the one Skill Library and the asset scope
// that the project tools widen. Shared by the session's calls; the pointees outlive the endpoint.
struct McpEndpointServer {
  std::shared_ptr<DesktopCore> core;
  std::shared_ptr<SkillLibrary> skills;
  platform::AssetScope* asset_scope = nullptr;
};

// A JSON-RPC error answer (no `data` member).
struct JsonRpcError {
  int code = 0;
  std::string message;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

inline constexpr int kMethodNotFoundCode = -32601;
inline constexpr int kInvalidParamsCode = -32602;
// How an adapter's error for arguments that did not decode begins; `call_tool` answers such an
// error as a tool result marked as an error instead.
inline constexpr std::string_view kDecodingFailurePrefix = "failed to deserialize parameters:";

// The outcome of one `tools/call`: a JSON-RPC error, or the `CallToolResult` object with its
// members in wire order.
using CallOutcome = std::variant<JsonRpcError, nlohmann::ordered_json>;

class ToolRegistry;

// Built once per session by `build_tool_router`.
using ToolAdapter = CallOutcome (*)(const McpEndpointServer& server,
                                    std::optional<nlohmann::json> arguments);

struct ToolEntry {
  nlohmann::ordered_json descriptor;  // {name, description, inputSchema}
  ToolAdapter adapter = nullptr;
};

class ToolRegistry {
 public:
  void add(std::string name, ToolEntry entry) { entries_[std::move(name)] = std::move(entry); }

  // Every tool's descriptor, sorted by name.
  std::vector<nlohmann::ordered_json> list_tool_descriptors() const;

  // Runs the named tool with `arguments` (an object, or absent). Blocks: call it on a worker.
  // Answers -32602 "tool not found" for a name that is not registered (exact bytes), and
  // -32601 "tools/call" for `arguments` that are present but neither an object nor null: such a
  // request does not have the form of a tool call.
  CallOutcome call_tool(const McpEndpointServer& server, std::string_view name,
                        std::optional<nlohmann::json> arguments) const;

 private:
  std::map<std::string, ToolEntry, std::less<>> entries_;
};

// The registry of one session, with every tool of the endpoint.
ToolRegistry build_tool_router();

}  // namespace brim::mcp
