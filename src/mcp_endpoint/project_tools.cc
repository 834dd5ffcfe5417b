// The project tools: which project is open, the registry of known projects, and opening or
// creating one. Opening and creating switch the application's one open project, exactly as the
// front-end's own commands do.
#include "desktop_core/graph/projects.h"
#include "mcp_endpoint/tools.h"
#include "storage/assets.h"
#include "storage/project.h"
#include "storage/registry.h"

namespace brim::mcp {

namespace {

constexpr std::string_view kProjectWorkspaceUnavailable = "project_workspace_unavailable";
constexpr std::string_view kProjectNotRegistered = "project_not_registered";
constexpr std::string_view kProjectOpenFailed = "project_open_failed";
constexpr std::string_view kProjectRegistryFailed = "project_registry_failed";

std::unexpected<CoreError> project_tool_failure(std::string_view code, std::string message) {
  return std::unexpected(core_error_formatted(code, std::move(message)));
}

// After the core made `project` the active one: open its assets to the web view, then put it
// first in the registry. What succeeded before a failure stays.
Result<void> publish_project(const McpEndpointServer& server, const std::filesystem::path& folder,
                             const Project& project) {
  // An endpoint without a web view (the headless runner in some tests) has no scope to widen.
  if (server.asset_scope) {
    if (auto scope = allow_project_asset_scope(*server.asset_scope, folder); !scope) {
      return project_tool_failure(kProjectOpenFailed, std::move(scope).error());
    }
  }
  if (auto remembered = remember_recent_project(project); !remembered) {
    return project_tool_failure(kProjectRegistryFailed, std::move(remembered).error());
  }
  return {};
}

}  // namespace

ToolOutcome get_active_project_tool(const McpEndpointServer& server) {
  ASSIGN_OR_RETURN(std::optional<Project> active, active_project(*server.core));
  nlohmann::json value = {{"hasActive", active.has_value()}};
  if (active) {
    value["projectId"] = std::move(active->path);
    value["projectName"] = std::move(active->name);
  }
  return json_value_result(std::move(value));
}

ToolOutcome list_projects_tool(const McpEndpointServer&) {
  auto entries = list_recent_projects();
  if (!entries) return project_tool_failure(kProjectRegistryFailed, std::move(entries).error());
  nlohmann::json projects = nlohmann::json::array();
  for (RecentEntry& entry : *entries) {
    projects.push_back({{"lastOpened", std::move(entry.last_opened)},
                        {"projectId", std::move(entry.path)},
                        {"projectName", std::move(entry.name)}});
  }
  return json_value_result({{"projects", std::move(projects)}});
}

ToolOutcome create_project_tool(const McpEndpointServer& server, CreateProjectArgs args) {
  auto workspace = resolve_default_projects_dir();
  if (!workspace) {
    return project_tool_failure(kProjectWorkspaceUnavailable, std::move(workspace).error());
  }
  // Name and request id go over as received: the core trims and checks them.
  ASSIGN_OR_RETURN(Project project,
                   create_or_recover_project(server.core, *workspace, args.name, args.request_id));
  RETURN_IF_ERROR(publish_project(server, project.path, project));
  return json_value_result({{"createdAt", std::move(project.created_at)},
                            {"projectId", std::move(project.path)},
                            {"projectName", std::move(project.name)}});
}

ToolOutcome open_project_tool(const McpEndpointServer& server, OpenProjectArgs args) {
  // Only registered projects: an agent cannot open an arbitrary folder.
  auto folder = resolve_registered_project(args.project_id);
  if (!folder) return project_tool_failure(kProjectNotRegistered, std::move(folder).error());
  ASSIGN_OR_RETURN(Project project, open_project_at(server.core, *folder));
  RETURN_IF_ERROR(publish_project(server, *folder, project));
  return json_value_result(
      {{"projectId", std::move(project.path)}, {"projectName", std::move(project.name)}});
}

}  // namespace brim::mcp
