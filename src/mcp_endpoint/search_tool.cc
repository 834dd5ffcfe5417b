// The cross-project Gallery search: the registry gives the scope, the core's search does the rest.
// Only reads; the open project stays open.
#include "desktop_core/graph/gallery_search.h"
#include "mcp_endpoint/tools.h"
#include "storage/registry.h"

namespace brim::mcp {

ToolOutcome search_assets_tool(const McpEndpointServer& server, SearchAssetsArgs args) {
  auto registered = list_recent_projects();
  if (!registered) {
    return std::unexpected(
        core_error_formatted("project_registry_failed", std::move(registered).error()));
  }
  // Field by field, unchanged: defaults and checks are the search's own.
  GalleryQuery query{std::move(args.text),       std::move(args.project_ids),
                     std::move(args.node_types), std::move(args.task_states),
                     std::move(args.sort),       args.limit};
  std::shared_ptr<DesktopCore> core = server.core;
  return run_tool_job(
      codes::kCoreUnavailable, "Gallery search stopped unexpectedly: ", [&]() -> ToolOutcome {
        ASSIGN_OR_RETURN(GallerySearchPage page,
                         search_gallery(*core, std::move(*registered), std::move(query)));
        return search_result_to_value(page);
      });
}

}  // namespace brim::mcp
