// The graph tools: thin adapters over the core's node operations on the active project. The core
// makes every check (open project, project id, node types, files, ids) and sends the change
// notices; these only convert the arguments and the results.
#include "desktop_core/graph/deletion.h"
#include "desktop_core/graph/gallery_membership.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/reading.h"
#include "desktop_core/graph/updates.h"
#include "mcp_endpoint/tools.h"

namespace brim::mcp {

namespace {

// Shared by create, import and update. A failed core result passes through as the tool's error
// unchanged, and a node is returned as {"node": ...} in its agent form.
ToolOutcome node_result(Result<AssetNode> node) {
  if (!node) return std::unexpected(std::move(node).error());
  return json_value_result({{"node", to_agent_value(*node)}});
}

}  // namespace

ToolOutcome list_project_graph_tool(const McpEndpointServer& server, ProjectGraphArgs args) {
  ASSIGN_OR_RETURN(ProjectGraph graph, read_project_graph(*server.core, args.project_id));
  return json_value_result_of([&] { return to_agent_value(graph); });
}

ToolOutcome create_node_tool(const McpEndpointServer& server, CreateNodeArgs args) {
  return node_result(create_origin_node(*server.core, args.project_id, args.node_type,
                                        std::move(args.title), std::move(args.content), args.x,
                                        args.y));
}

ToolOutcome import_file_tool(const McpEndpointServer& server, ImportFileArgs args) {
  return node_result(import_file_node(*server.core, args.project_id, args.source_path,
                                      std::move(args.title), args.x, args.y));
}

ToolOutcome update_node_tool(const McpEndpointServer& server, UpdateNodeArgs args) {
  // Always given, so the project check always applies.
  const std::optional<std::string_view> project_id = args.project_id;
  // The optional view points into args.project_id, which lives for the whole call; only title and
  // content are moved out of args.
  return node_result(apply_node_update(*server.core, project_id, args.node_id,
                                       std::move(args.title), std::move(args.content), args.x,
                                       args.y));
}

ToolOutcome set_gallery_membership_tool(const McpEndpointServer& server,
                                        SetGalleryMembershipArgs args) {
  ASSIGN_OR_RETURN(
      std::vector<AssetNode> nodes,
      change_gallery_membership(*server.core, args.project_id, args.node_ids, args.in_gallery));
  // Starting from an explicit array makes an empty result come out as [] rather than null.
  nlohmann::json values = nlohmann::json::array();
  // The nodes keep the order in which the core returned them.
  for (const AssetNode& node : nodes) values.push_back(to_agent_value(node));
  return json_value_result({{"nodes", std::move(values)}});
}

ToolOutcome delete_node_tool(const McpEndpointServer& server, DeleteNodeArgs args) {
  ASSIGN_OR_RETURN(std::vector<std::string> deleted,
                   delete_node_with_descendants(*server.core, args.project_id, args.node_id));
  // The ids are passed through as the core reported them, as a JSON array of strings.
  return json_value_result({{"deletedNodeIds", std::move(deleted)}});
}

ToolOutcome export_project_tool(const McpEndpointServer& server, ExportProjectArgs args) {
  ASSIGN_OR_RETURN(nlohmann::ordered_json summary,
                   export_project_nodes(*server.core, args.project_id, args.node_ids));
  // Converting to the plain json type re-sorts object keys in ascending order, so the insertion
  // order kept by the ordered summary does not reach the result.
  return json_value_result(nlohmann::json(std::move(summary)));
}

}  // namespace brim::mcp
