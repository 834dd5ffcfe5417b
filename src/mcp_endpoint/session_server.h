// The server of one MCP session: JSON-RPC messages read from POST bodies, the answers of the
// method table, and the `tools/call` requests it hands to the session's tools.
//
// Everything here is plain data and functions: the transport owns the sessions, runs
// `dispatch_mcp_request` on its network thread (it takes no lock and touches no core object) and
// runs every `ToolCallRequest` with `run_tool_call` on its worker pool.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp_endpoint/tool_registry.h"

namespace brim::mcp {

// One JSON-RPC message of a POST body.
struct JsonRpcMessage {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  nlohmann::json id;  // requests and responses: a string or an integer
  std::string method;  // requests and notifications
  nlohmann::json params;  // null when absent
};

// Reads a POST body as one JSON-RPC message. Fails with the error to answer: -32700 for text
// that is not JSON (nested deeper than the reader's limit included), -32600 for JSON that is no
// JSON-RPC 2.0 message.
std::expected<JsonRpcMessage, JsonRpcError> read_jsonrpc_message(std::string_view body);

// The answer envelopes: {"jsonrpc": "2.0", "id", "result"} and {"jsonrpc": "2.0", "id", "error"}.
nlohmann::ordered_json jsonrpc_result(const nlohmann::json& id, nlohmann::ordered_json result);
nlohmann::ordered_json jsonrpc_error(const nlohmann::json& id, const JsonRpcError& error);

// A `tools/call` whose parameters have the protocol's form and carry no task: it runs on a worker.
struct ToolCallRequest {
  std::string name;
  std::optional<nlohmann::json> arguments;  // an object, or absent
};

// The state of one session: its server and tools, and the agent's last `initialize` parameters.
// The tool table is the endpoint's one immutable table, shared by every session.
struct McpSession {
  McpEndpointServer server;
  std::shared_ptr<const ToolRegistry> tool_router;
  nlohmann::json client_record;  // nothing reads it; kept as the agent's description of itself
};

// The endpoint's tool table, built once: `build_router`'s, or `build_tool_router`'s unless a test
// gives one.
std::shared_ptr<const ToolRegistry> shared_tool_table(
    const std::function<ToolRegistry()>& build_router);

// Builds the server of a new session: new shares of the core and the Skill Library, the asset
// scope, and the endpoint's shared tool table.
std::shared_ptr<McpSession> new_session_server(const McpEndpointServer& handles,
                                               std::shared_ptr<const ToolRegistry> tools);

// The result of one request: an answer now, or a tool call to run.
using DispatchOutcome = std::variant<JsonRpcError, nlohmann::ordered_json, ToolCallRequest>;

// Answers `request` (a message of kind kRequest) from the method table. `initialize` stores its
// parameters as the session's client record.
DispatchOutcome dispatch_mcp_request(McpSession& session, const JsonRpcMessage& request);

// The answer to `initialize` for the agent's requested version (any JSON value).
nlohmann::ordered_json initialize_result(const nlohmann::json& requested_version);

// True when `params` have the form `initialize` requires: "protocolVersion" a string,
// "capabilities" an object and "clientInfo" an object with "name" and "version" strings.
bool is_initialize_params(const nlohmann::json& params);

// Runs a tool call; blocks, so only on a worker. A tool that throws answers a tool result marked
// as an error: {"error": "local_error", "message": "tool call stopped unexpectedly: {what}"}.
CallOutcome run_tool_call(const McpSession& session, ToolCallRequest call);

}  // namespace brim::mcp
