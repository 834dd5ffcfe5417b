// The seventeen tool handlers. Each receives the session's server and its decoded argument record
// and ends with a result value or the failure to report; the call path (tool_router.cc) turns
// either into the `CallToolResult`.
//
// The handlers call the same core, project store, Skill Library and generation operations as the
// front-end's commands, so locks, rows and change notices are the same; they add no check of
// their own and pass every `CoreError` on unchanged. They run on the endpoint's worker that
// serves the call (never the network thread); the long ones (search, skills, estimate, generate)
// answer a job that ends abnormally with their fixed "... stopped unexpectedly: " error.
#pragma once

#include "mcp_endpoint/call_result.h"
#include "mcp_endpoint/request/tool_args.h"
#include "mcp_endpoint/tool_registry.h"

namespace brim::mcp {

// Project tools.
ToolOutcome get_active_project_tool(const McpEndpointServer& server);
ToolOutcome list_projects_tool(const McpEndpointServer& server);
ToolOutcome create_project_tool(const McpEndpointServer& server, CreateProjectArgs args);
ToolOutcome open_project_tool(const McpEndpointServer& server, OpenProjectArgs args);

// Graph tools, on the active project.
ToolOutcome list_project_graph_tool(const McpEndpointServer& server, ProjectGraphArgs args);
ToolOutcome create_node_tool(const McpEndpointServer& server, CreateNodeArgs args);
ToolOutcome import_file_tool(const McpEndpointServer& server, ImportFileArgs args);
ToolOutcome update_node_tool(const McpEndpointServer& server, UpdateNodeArgs args);
ToolOutcome set_gallery_membership_tool(const McpEndpointServer& server,
                                        SetGalleryMembershipArgs args);
ToolOutcome delete_node_tool(const McpEndpointServer& server, DeleteNodeArgs args);
ToolOutcome export_project_tool(const McpEndpointServer& server, ExportProjectArgs args);

// The cross-project Gallery search.
ToolOutcome search_assets_tool(const McpEndpointServer& server, SearchAssetsArgs args);

// Skill tools.
ToolOutcome list_skills_tool(const McpEndpointServer& server);
ToolOutcome read_skill_tool(const McpEndpointServer& server, ReadSkillArgs args);

// Generation tools.
ToolOutcome get_catalog_tool(const McpEndpointServer& server);
ToolOutcome estimate_generation_tool(const McpEndpointServer& server, GenerateArgs args);
ToolOutcome generate_on_node_tool(const McpEndpointServer& server, GenerateArgs args);

// Runs a blocking job to its end. A job that throws has ended abnormally: the answer is `code`
// with `prefix` followed by the exception's description.
template <class F>
ToolOutcome run_tool_job(std::string_view code, std::string_view prefix, F&& job) {
  try {
    return std::forward<F>(job)();
  } catch (const std::exception& e) {
    return std::unexpected(core_error_formatted(code, std::string(prefix) + e.what()));
  } catch (...) {
    return std::unexpected(core_error_formatted(code, std::string(prefix) + "unknown exception"));
  }
}

}  // namespace brim::mcp
