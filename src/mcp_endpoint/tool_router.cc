// The seventeen tools of a session: names, descriptions, input schemas and call adapters.
#include <string_view>

#include "mcp_endpoint/request/input_schemas.h"
#include "mcp_endpoint/tool_registry.h"
#include "mcp_endpoint/tools.h"

namespace brim::mcp {

namespace {

// A tool with an argument record: absent or null arguments decode as {}. A record that does not
// decode ends the call with the decoding error, which `call_tool` answers as a tool result; the
// handler does not run.
template <class Args, ToolOutcome (*Handler)(const McpEndpointServer&, Args)>
CallOutcome call_with_record(const McpEndpointServer& server,
                             std::optional<nlohmann::json> arguments) {
  // Starts as {}, so absent and null arguments decode like an empty record. A call with null
  // arguments fails decoding only if the record requires a member.
  nlohmann::json object = nlohmann::json::object();
  if (arguments && !arguments->is_null()) object = std::move(*arguments);
  auto record = decode_arguments<Args>(object);
  if (!record) {
    // The message is kDecodingFailurePrefix, a space, then the decoder's text. call_tool matches
    // that prefix together with kInvalidParamsCode and turns this error into a decoding-failure
    // tool result, so the agent receives a tool result rather than a protocol error.
    return JsonRpcError{kInvalidParamsCode,
                        std::string(kDecodingFailurePrefix) + " " + record.error()};
  }
  // Only a record that decoded reaches the handler. Its ToolOutcome, either a value or a failure,
  // becomes the CallToolResult.
  return tool_result_to_call_result(Handler(server, std::move(*record)));
}

// A tool without arguments never looks at them.
template <ToolOutcome (*Handler)(const McpEndpointServer&)>
CallOutcome call_without_record(const McpEndpointServer& server, std::optional<nlohmann::json>) {
  // Arguments, even a non-empty object, are ignored. call_tool has already refused ones that are
  // present but neither null nor an object.
  return tool_result_to_call_result(Handler(server));
}

void add_tool(ToolRegistry& registry, std::string_view name, std::string_view description,
              const SharedSchema& schema, ToolAdapter adapter) {
  // Members are inserted as name, description, inputSchema, and ordered_json keeps that order on
  // the wire. The schema is converted into a new ordered_json for each descriptor.
  nlohmann::ordered_json descriptor = nlohmann::ordered_json::object();
  descriptor["name"] = name;
  descriptor["description"] = description;
  descriptor["inputSchema"] = nlohmann::ordered_json(*schema);
  // add assigns by name, so registering the same name twice keeps only the last entry and adapter.
  registry.add(std::string(name), ToolEntry{std::move(descriptor), adapter});
}

}  // namespace

// The order of registration does not decide the tools/list order, because the registry's map sorts
// descriptors by name byte by byte.
ToolRegistry build_tool_router() {
  ToolRegistry r;
  // Every tool without arguments shares this one empty schema.
  const SharedSchema none = empty_input_schema();
  add_tool(r, "list_skills",
           "List standard Agent Skills explicitly installed in the local Brimvellion Skill "
           "Library.",
           none, call_without_record<list_skills_tool>);
  add_tool(r, "read_skill",
           "Read one declared file from an installed Agent Skill. Defaults to SKILL.md and never "
           "executes package content.",
           tool_input_schema<ReadSkillArgs>(), call_with_record<ReadSkillArgs, read_skill_tool>);
  add_tool(r, "get_active_project", "Get the Brimvellion client's active project, if any.", none,
           call_without_record<get_active_project_tool>);
  add_tool(r, "create_project",
           "Create or recover one local project in the configured workspace. requestId makes "
           "retries idempotent.",
           tool_input_schema<CreateProjectArgs>(),
           call_with_record<CreateProjectArgs, create_project_tool>);
  add_tool(r, "list_projects", "List local projects registered with this Brimvellion installation.",
           none, call_without_record<list_projects_tool>);
  add_tool(r, "search_assets",
           "Search explicitly included, usable Gallery assets across registered projects without "
           "opening or switching a project.",
           tool_input_schema<SearchAssetsArgs>(),
           call_with_record<SearchAssetsArgs, search_assets_tool>);
  add_tool(r, "open_project",
           "Open a project by an identifier returned from list_projects. Arbitrary paths are "
           "rejected.",
           tool_input_schema<OpenProjectArgs>(),
           call_with_record<OpenProjectArgs, open_project_tool>);
  add_tool(r, "get_catalog", "Get the live public Brimvellion model catalog.", none,
           call_without_record<get_catalog_tool>);
  add_tool(r, "list_project_graph", "List the active Brimvellion project's local lineage graph.",
           tool_input_schema<ProjectGraphArgs>(),
           call_with_record<ProjectGraphArgs, list_project_graph_tool>);
  add_tool(r, "create_node", "Create a text or empty typed origin node in the active project.",
           tool_input_schema<CreateNodeArgs>(), call_with_record<CreateNodeArgs, create_node_tool>);
  add_tool(r, "import_file",
           "Import a local image, video, audio, or 3D file into the active project.",
           tool_input_schema<ImportFileArgs>(), call_with_record<ImportFileArgs, import_file_tool>);
  add_tool(r, "update_node", "Update a node title, text content, or canvas position.",
           tool_input_schema<UpdateNodeArgs>(), call_with_record<UpdateNodeArgs, update_node_tool>);
  add_tool(r, "set_gallery_membership",
           "Add complete local assets to the active project's Gallery, or remove assets from it. "
           "The batch is atomic.",
           tool_input_schema<SetGalleryMembershipArgs>(),
           call_with_record<SetGalleryMembershipArgs, set_gallery_membership_tool>);
  add_tool(r, "delete_node", "Delete a node and its descendants from the active project.",
           tool_input_schema<DeleteNodeArgs>(), call_with_record<DeleteNodeArgs, delete_node_tool>);
  add_tool(r, "export_project",
           "Export selected nodes, or the full graph when nodeIds is empty, into the active "
           "project's exports directory.",
           tool_input_schema<ExportProjectArgs>(),
           call_with_record<ExportProjectArgs, export_project_tool>);
  // estimate_generation and generate_on_node share GenerateArgs and its schema, so one request
  // body decodes the same way for both and differs only in the handler it reaches.
  add_tool(r, "estimate_generation",
           "Validate an exact generation request and return its USD estimate and affordability "
           "without creating a task or graph evidence.",
           tool_input_schema<GenerateArgs>(),
           call_with_record<GenerateArgs, estimate_generation_tool>);
  add_tool(r, "generate_on_node",
           "Start an authenticated generation and observe it through list_project_graph.",
           tool_input_schema<GenerateArgs>(),
           call_with_record<GenerateArgs, generate_on_node_tool>);
  // The registry is returned by value; shared_tool_table wraps it once as the const table that
  // every session shares.
  return r;
}

}  // namespace brim::mcp
