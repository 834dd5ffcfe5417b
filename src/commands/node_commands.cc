/*
 * The node and canvas commands of the front-end. Each reads its arguments through ArgReader, makes
 * one desktop core call and shapes the answer with one of three reply helpers: a node as front-end
 * JSON, an id list as a JSON array of strings, or null. An argument that fails to read returns
 * through ASSIGN_OR_RETURN before the core is reached. Core errors reject with their code and
 * message.
 */
#include "commands/node_commands.h"

#include "commands/arg_values.h"
#include "commands/records.h"
#include "common/json_writer.h"
#include "desktop_core/graph/deletion.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/reading.h"
#include "desktop_core/graph/updates.h"

namespace brim::commands {

namespace {

// The element reader for the required `positions` argument. Each element goes through
// read_node_position_value, which takes either record form.
MsgResult<std::vector<NodePosition>> read_positions(const nlohmann::json& value) {
  return read_list<NodePosition>(value, read_node_position_value);
}

// The element reader for the required `items` argument of export_nodes.
MsgResult<std::vector<ExportItem>> read_export_items(const nlohmann::json& value) {
  return read_list<ExportItem>(value, read_export_item_value);
}

// A failed result rejects with the CoreError text; a node that was made is answered as its
// front-end JSON.
Outcome node_reply(const Result<AssetNode>& node) {
  if (!node) return reject(node.error());
  return frontend_json(*node);
}

// The deletion's id list becomes a JSON string array, for example ["a","b"], or "[]" when it is
// empty.
Outcome ids_reply(const Result<std::vector<std::string>>& ids) {
  if (!ids) return reject(ids.error());
  return json_string_list(*ids);
}

// The value of a successful result is thrown away, and the reply is the JSON text null.
template <class T>
Outcome null_reply(const Result<T>& result) {
  if (!result) return reject(result.error());
  return std::string(kNullJson);
}

}  // namespace

// Only the project id and the node type are required. A missing title, content or coordinate
// reaches the core as an empty optional.
Outcome core_create_node(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(std::string node_type, args.text("nodeType"));
  ASSIGN_OR_RETURN(auto title, args.optional_text("title"));
  ASSIGN_OR_RETURN(auto content, args.optional_text("content"));
  ASSIGN_OR_RETURN(auto x, args.optional_number("x"));
  ASSIGN_OR_RETURN(auto y, args.optional_number("y"));
  return node_reply(create_origin_node(*env.state.core, project_id, node_type, std::move(title),
                                       std::move(content), x, y));
}

// The file at `sourcePath` is handed to the core as given. Title and coordinates are optional, as
// for a created node.
Outcome core_import_file(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(std::string source_path, args.text("sourcePath"));
  ASSIGN_OR_RETURN(auto title, args.optional_text("title"));
  ASSIGN_OR_RETURN(auto x, args.optional_number("x"));
  ASSIGN_OR_RETURN(auto y, args.optional_number("y"));
  return node_reply(
      import_file_node(*env.state.core, project_id, source_path, std::move(title), x, y));
}

// The reply lists the ids the core returns for the deletion.
Outcome core_delete_node(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(std::string node_id, args.text("nodeId"));
  return ids_reply(delete_node_with_descendants(*env.state.core, project_id, node_id));
}

// Takes several node ids of one project; the reply is again the list of ids the core returns.
Outcome core_delete_nodes(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(auto node_ids, args.text_list("nodeIds"));
  return ids_reply(delete_nodes_with_descendants(*env.state.core, project_id, node_ids));
}

Outcome update_node_fields(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string id, args.text("id"));
  ASSIGN_OR_RETURN(auto title, args.optional_text("title"));
  ASSIGN_OR_RETURN(auto content, args.optional_text("content"));
  // No project id: the node of that id in whatever project is open.
  return null_reply(apply_node_update(*env.state.core, std::nullopt, id, std::move(title),
                                      std::move(content), std::nullopt, std::nullopt));
}

// Both coordinates are required here, and title and content go as nullopt, so only the position
// changes through the same update call the field update uses.
Outcome update_node_position(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string id, args.text("id"));
  ASSIGN_OR_RETURN(double x, args.number("x"));
  ASSIGN_OR_RETURN(double y, args.number("y"));
  return null_reply(
      apply_node_update(*env.state.core, std::nullopt, id, std::nullopt, std::nullopt, x, y));
}

// A batch for one named project, unlike the single-node updates, which name no project.
Outcome update_node_positions(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(auto positions,
                   args.required<std::vector<NodePosition>>("positions", read_positions));
  return null_reply(apply_node_positions(*env.state.core, project_id, positions));
}

// `patch` is any JSON value, passed on unchanged; the position is optional and read in either
// record form.
Outcome update_node_preview_meta(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(std::string id, args.text("id"));
  ASSIGN_OR_RETURN(nlohmann::json patch, args.value("patch"));
  ASSIGN_OR_RETURN(auto position,
                   args.optional<NodePosition>("position", read_node_position_value));
  return null_reply(apply_preview_meta(*env.state.core, project_id, id, patch, position));
}

// No project id is read. The viewport text is moved into the core call, which alone decides where
// it is saved.
Outcome update_project_viewport(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string viewport, args.text("viewport"));
  return null_reply(save_project_viewport(*env.state.core, std::move(viewport)));
}

// Resolves against the core's active project. gallery_resolve_asset_path, by contrast, takes a
// registered project id.
Outcome resolve_asset_path(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string relative_path, args.text("relativePath"));
  auto path = resolve_active_asset(*env.state.core, relative_path);
  if (!path) return reject(path.error());
  return json_string(*path);
}

// The export result is turned into a JSON value, then written by json_result, so a writing failure
// rejects with "JSON error: ...".
Outcome export_nodes(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string dest_dir, args.text("destDir"));
  ASSIGN_OR_RETURN(auto items, args.required<std::vector<ExportItem>>("items", read_export_items));
  auto result = export_items_to_folder(*env.state.core, dest_dir, items);
  if (!result) return reject(result.error());
  return json_result(export_result_to_json(*result));
}

}  // namespace brim::commands
