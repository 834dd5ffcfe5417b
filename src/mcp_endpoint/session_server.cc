/*
 * Reads a POST body into a JSON-RPC message, answers each request from a fixed method table, and
 * builds the result and error envelopes. dispatch_mcp_request checks the form of the params for
 * each method. It answers most methods at once, but for tools/call it returns a ToolCallRequest
 * that run_tool_call later runs through the session's shared ToolRegistry. A request whose params
 * lack the method's form is answered with kMethodNotFound carrying the method's name. Only
 * initialize writes session state.
 */
#include "mcp_endpoint/session_server.h"

#include <fmt/format.h>

#include "brimvellion_version.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "mcp_endpoint/call_result.h"
#include "mcp_endpoint/protocol.h"

namespace brim::mcp {

namespace {

// These are the codes this file answers with. kInvalidParams and kInternalError appear only for a
// tools/call that carries a task; every other form failure is kMethodNotFound.
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// A missing key and a key set to null count alike, so {"cursor": null} passes as no cursor.
bool is_absent(const nlohmann::json& params, std::string_view key) {
  const auto it = params.find(key);
  return it == params.end() || it->is_null();
}

bool is_string_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

bool is_object_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_object();
}

// A "cursor" of a list request is a string when present.
bool is_list_params(const nlohmann::json& params) {
  // Null params, as stored when the message had none, pass; {"cursor": 5} fails.
  return params.is_null() || is_absent(params, "cursor") || is_string_member(params, "cursor");
}

// Scans a descriptor list that list_tool_descriptors builds anew on each call. A descriptor whose
// "name" is missing or not a string never matches.
bool has_tool(const ToolRegistry& router, std::string_view name) {
  for (const auto& descriptor : router.list_tool_descriptors()) {
    const auto it = descriptor.find("name");
    if (it != descriptor.end() && it->is_string() && it->get_ref<const std::string&>() == name) {
      return true;
    }
  }
  return false;
}

DispatchOutcome answer_tools_call(const McpSession& session, const nlohmann::json& params) {
  const auto bad_form = JsonRpcError{kMethodNotFound, "tools/call"};
  // Every form failure answers bad_form: params not an object, no string name, or arguments or
  // task present but not an object. A null arguments or task passes here as absent.
  if (!params.is_object() || !is_string_member(params, "name")) return bad_form;
  if (!is_absent(params, "arguments") && !params["arguments"].is_object()) return bad_form;
  if (!is_absent(params, "task") && !params["task"].is_object()) return bad_form;
  auto name = params["name"].get<std::string>();
  if (!is_absent(params, "task")) {
    // None of the tools runs as a task.
    if (has_tool(*session.tool_router, name)) {
      return JsonRpcError{kInvalidParams, "Tool does not support task-based invocation"};
    }
    return JsonRpcError{kInternalError, "Task processing not implemented"};
  }
  // Arguments stay nullopt when absent or null, and the adapters then decode them as {}.
  ToolCallRequest call{std::move(name), std::nullopt};
  if (!is_absent(params, "arguments")) call.arguments = params["arguments"];
  return call;
}

// Builds {key: []}, such as {"prompts": []} for a list this server keeps empty.
nlohmann::ordered_json empty_list(std::string_view key) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[std::string(key)] = nlohmann::ordered_json::array();
  return out;
}

}  // namespace

std::expected<JsonRpcMessage, JsonRpcError> read_jsonrpc_message(std::string_view body) {
  auto parsed = json::read_document<nlohmann::json>(
      body, [](json::Reader& reader) { return reader.read_value(); });
  if (!parsed) {
    // The reader's own error text follows "Parse error: ".
    return std::unexpected(JsonRpcError{-32700, "Parse error: " + parsed.error().to_string()});
  }
  const JsonRpcError invalid{-32600, "Invalid Request"};
  const auto& value = *parsed;
  if (!value.is_object()) return std::unexpected(invalid);
  const auto version = value.find("jsonrpc");
  // The version must be the string "2.0"; the number 2.0 or a missing member is Invalid Request.
  if (version == value.end() || *version != "2.0") return std::unexpected(invalid);

  JsonRpcMessage message;
  const auto id = value.find("id");
  const bool has_id = id != value.end();
  // An id of null, a float or an object is rejected. For example, {"id": 1.5} fails here, while
  // {"id": 7} and {"id": "a"} pass.
  if (has_id && !id->is_string() && !id->is_number_integer()) return std::unexpected(invalid);
  if (has_id) message.id = *id;

  // A "method" member decides the kind: with an id it is a request, and without one a
  // notification. A method that is not a string is rejected even if result or error are present.
  if (const auto method = value.find("method"); method != value.end()) {
    if (!method->is_string()) return std::unexpected(invalid);
    message.kind = has_id ? JsonRpcMessage::Kind::kRequest : JsonRpcMessage::Kind::kNotification;
    message.method = method->get<std::string>();
    if (const auto params = value.find("params"); params != value.end()) message.params = *params;
    return message;
  }
  // Otherwise the message is a response. It needs an id and exactly one of result and error, so
  // both or neither is Invalid Request. The result or error body itself is not kept.
  const bool has_result = value.contains("result");
  const bool has_error = value.contains("error");
  if (!has_id || has_result == has_error) return std::unexpected(invalid);
  message.kind = JsonRpcMessage::Kind::kResponse;
  return message;
}

nlohmann::ordered_json jsonrpc_result(const nlohmann::json& id, nlohmann::ordered_json result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

nlohmann::ordered_json jsonrpc_error(const nlohmann::json& id, const JsonRpcError& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  out["error"] = std::move(body);
  return out;
}

std::shared_ptr<const ToolRegistry> shared_tool_table(
    const std::function<ToolRegistry()>& build_router) {
  // An empty build_router falls back to build_tool_router; the table is built once here and shared
  // as const.
  return std::make_shared<const ToolRegistry>(build_router ? build_router() : build_tool_router());
}

std::shared_ptr<McpSession> new_session_server(const McpEndpointServer& handles,
                                               std::shared_ptr<const ToolRegistry> tools) {
  auto session = std::make_shared<McpSession>();
  session->server = handles;
  session->tool_router = std::move(tools);
  return session;
}

nlohmann::ordered_json initialize_result(const nlohmann::json& requested_version) {
  // A requested version that is not a string or is unsupported gets kDefaultProtocolVersion
  // instead of an error.
  std::string version(kDefaultProtocolVersion);
  if (requested_version.is_string() &&
      is_supported_protocol_version(requested_version.get_ref<const std::string&>())) {
    version = requested_version.get<std::string>();
  }
  nlohmann::ordered_json capabilities = nlohmann::ordered_json::object();
  // Only the tools capability is declared, as an empty object.
  capabilities["tools"] = nlohmann::ordered_json::object();
  nlohmann::ordered_json server_info = nlohmann::ordered_json::object();
  server_info["name"] = kServerName;
  server_info["version"] = kBrimvellionVersion;

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["protocolVersion"] = version;
  out["capabilities"] = std::move(capabilities);
  out["serverInfo"] = std::move(server_info);
  out["instructions"] = kServerInstructions;
  return out;
}

bool is_initialize_params(const nlohmann::json& params) {
  if (!params.is_object() || !is_string_member(params, "protocolVersion") ||
      !is_object_member(params, "capabilities") || !is_object_member(params, "clientInfo")) {
    return false;
  }
  const auto& client = params["clientInfo"];
  return is_string_member(client, "name") && is_string_member(client, "version");
}

DispatchOutcome dispatch_mcp_request(McpSession& session, const JsonRpcMessage& request) {
  const auto& method = request.method;
  const auto& params = request.params;
  const JsonRpcError bad_form{kMethodNotFound, method};
  // Params that are present must be an object; an array or scalar is bad form for every method.
  if (!params.is_null() && !params.is_object()) return bad_form;

  if (method == "initialize") {
    if (!is_initialize_params(params)) return bad_form;
    // A repeated initialize replaces the record. Only the three checked members are copied, so any
    // other member the client sends is dropped.
    session.client_record = nlohmann::json::object();
    for (const char* key : {"protocolVersion", "capabilities", "clientInfo"}) {
      session.client_record[key] = params[key];
    }
    return initialize_result(params["protocolVersion"]);
  }
  if (method == "ping") return nlohmann::ordered_json::object();
  if (method == "tools/list") {
    if (!is_list_params(params)) return bad_form;
    nlohmann::ordered_json out = empty_list("tools");
    // Descriptors arrive sorted by name and are moved into the reply in that order.
    for (auto& descriptor : session.tool_router->list_tool_descriptors()) {
      out["tools"].push_back(std::move(descriptor));
    }
    return out;
  }
  if (method == "tools/call") return answer_tools_call(session, params);
  if (method == "completion/complete") {
    // Completion needs "ref" and "argument" objects and always answers an empty values list.
    if (!params.is_object() || !is_object_member(params, "ref") ||
        !is_object_member(params, "argument")) {
      return bad_form;
    }
    nlohmann::ordered_json completion = nlohmann::ordered_json::object();
    completion["values"] = nlohmann::ordered_json::array();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["completion"] = std::move(completion);
    return out;
  }
  if (method == "prompts/list" || method == "resources/list" ||
      method == "resources/templates/list") {
    if (!is_list_params(params)) return bad_form;
    if (method == "prompts/list") return empty_list("prompts");
    if (method == "resources/list") return empty_list("resources");
    return empty_list("resourceTemplates");
  }
  // Everything else, the methods this server does not offer included ("prompts/get",
  // "resources/read", "logging/setLevel", "tasks/..."), names itself in the error.
  return bad_form;
}

CallOutcome run_tool_call(const McpSession& session, ToolCallRequest call) {
  std::string what;
  try {
    // A std::exception gives its what() text, and anything else gives "unknown exception". Either
    // way, as_local_error wraps it into a call result.
    return session.tool_router->call_tool(session.server, call.name, std::move(call.arguments));
  } catch (const std::exception& failure) {
    what = failure.what();
  } catch (...) {
    what = "unknown exception";
  }
  return tool_result_to_call_result(
      std::unexpected(as_local_error(fmt::format("tool call stopped unexpectedly: {}", what))));
}

}  // namespace brim::mcp
