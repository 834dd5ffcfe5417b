/*
 * Creates graph nodes that have no generation behind them: empty or text nodes, and nodes for
 * local files copied into the project's assets folder. Public entries run inside
 * with_active_project under the write gate, take a default position from grid_position, store the
 * row with upsert_node and keep the open project's GraphCache in step: node_added after a stored
 * row, invalidate when the store fails. A file import happens in two steps: prepare_file_import
 * copies the file and builds the node, then import_local_file flushes the copy and its folder
 * before the row is stored, removing the copy on any later failure. "nodes-created" is emitted
 * only after the locked work has succeeded.
 */
#include "desktop_core/graph/nodes.h"

#include <fmt/format.h>

#include "common/timestamp.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "desktop_core/graph/placement.h"
#include "platform/file_info.h"
#include "storage/assets.h"

namespace brim {

namespace fs = std::filesystem;

// The id is fixed before anything else because prepare_file_import names the asset copy after it.
std::string new_node_id() { return "n-" + new_uuid_v4(); }

namespace {

// The grid position for a new node: from the cache when there is one, else from the whole graph.
Result<CanvasPoint> grid_position(LineageDb& db, GraphCache* cache) {
  // The cache is refreshed from db before it is asked; a failed refresh fails the placement
  // instead of falling back to a full graph read.
  if (cache) {
    if (auto fresh = cache->refresh(db); !fresh) {
      return std::unexpected(as_local_error(std::move(fresh).error()));
    }
    return cache->place_origin();
  }
  // Without a cache every node row is loaded on each call, only to find the occupied cells.
  auto graph = load_graph(db);
  if (!graph) return std::unexpected(as_local_error(std::move(graph).error()));
  return place_origin_node(graph->nodes);
}

}  // namespace

Result<AssetNode> create_origin_node(DesktopCore& core, std::string_view project_id,
                                     std::string_view node_type, std::optional<std::string> title,
                                     std::optional<std::string> content, std::optional<double> x,
                                     std::optional<double> y) {
  // The type is checked before the project is locked, so a bad type fails without touching the
  // project.
  RETURN_IF_ERROR(check_node_type(node_type));
  auto created = with_active_project(
      core, project_id, Gate::kWrite, [&](ActiveProject& active) -> Result<AssetNode> {
        // The grid position is computed even when both coordinates are given.
        ASSIGN_OR_RETURN(CanvasPoint grid, grid_position(active.db, &active.cache));
        AssetNode node;
        node.id = new_node_id();
        node.type = std::string(node_type);
        // Only text nodes keep content: content passed with a media type is dropped, and a text
        // node without content gets the empty string.
        if (node_type == "text") node.content = content.value_or("");
        // Default titles: "Text" for a text node, otherwise the type name itself, e.g. "image".
        node.title = title ? std::move(*title)
                           : (node_type == "text" ? std::string("Text") : std::string(node_type));
        node.created_at = utc_timestamp_now();
        // Each coordinate falls back on its own: x given with no y gives (x, grid.y).
        node.pos_x = x ? *x : grid.x;
        node.pos_y = y ? *y : grid.y;
        node.in_gallery = false;
        // When the store fails, the cache is invalidated rather than left as it is.
        if (auto stored = upsert_node(active.db, node); !stored) {
          active.cache.invalidate();
          return std::unexpected(as_local_error(std::move(stored).error()));
        }
        active.cache.node_added(node);
        return node;
      });
  // The event is sent outside with_active_project, so no listener runs under the project lock, and
  // it is sent only for a created node.
  if (!created) return created;
  emit_core_event(core, project_id, change_kinds::kNodesCreated, {created->id});
  return created;
}

Result<PreparedImport> prepare_file_import(LineageDb& db, GraphCache* cache, const fs::path& source,
                                           std::optional<std::string> title,
                                           std::optional<double> x, std::optional<double> y,
                                           bool in_gallery) {
  // The extension is checked first, so an unsupported file is refused before anything is copied.
  ASSIGN_OR_RETURN(std::string type, node_type_for_extension(source));
  ASSIGN_OR_RETURN(CanvasPoint grid, grid_position(db, cache));
  AssetNode node;
  node.id = new_node_id();
  // The copy is named after node.id, which is why the id is drawn before the copy is made.
  auto copy = copy_file_into_assets(db.project_dir(), source, node.id);
  if (!copy) return std::unexpected(as_local_error(std::move(copy).error()));
  // An image records its own asset path as thumbPath; if that JSON cannot be built, the copy is
  // removed so the failure leaves no file behind.
  if (type == "image") {
    auto meta = JsonText::from_value(nlohmann::json{{"thumbPath", copy->asset_path}});
    if (!meta) {
      remove_asset_copy(*copy);
      return std::unexpected(as_local_error(std::move(meta).error()));
    }
    node.preview_meta = std::move(*meta);
  }
  if (title) {
    node.title = std::move(*title);
  } else {
    // A file name that is empty or not valid UTF-8 gives the title "Imported file".
    const std::string file_name = source.filename().native();
    node.title = !file_name.empty() && is_valid_utf8(file_name) ? file_name : "Imported file";
  }
  node.created_at = utc_timestamp_now();
  node.type = std::move(type);
  node.file_path = copy->asset_path;
  node.pos_x = x ? *x : grid.x;
  node.pos_y = y ? *y : grid.y;
  node.in_gallery = in_gallery;
  // Nothing is stored and no cache is changed here; the caller flushes the copy and stores the
  // node.
  return PreparedImport{std::move(node), std::move(*copy)};
}

Result<AssetNode> import_local_file(LineageDb& db, GraphCache* cache, const fs::path& source,
                                    std::optional<std::string> title, std::optional<double> x,
                                    std::optional<double> y, bool in_gallery) {
  ASSIGN_OR_RETURN(PreparedImport prepared,
                   prepare_file_import(db, cache, source, std::move(title), x, y, in_gallery));
  // The row names the copy only once the copy's bytes and its name are on disk.
  auto flushed = flush_asset_copy(prepared.copy);
  // The folder is flushed only after the file flush succeeded; either failure removes the copy.
  if (flushed) flushed = flush_assets_dir(prepared.copy.folder);
  if (!flushed) {
    remove_asset_copy(prepared.copy);
    return std::unexpected(as_local_error(std::move(flushed).error()));
  }
  // The row is written only after both flushes, so a stored row never names a copy that is not yet
  // on disk.
  if (auto stored = upsert_node(db, prepared.node); !stored) {
    if (cache) cache->invalidate();
    // The copy would belong to no node: remove it.
    remove_asset_copy(prepared.copy);
    return std::unexpected(as_local_error(std::move(stored).error()));
  }
  // The cache learns of the node only once its row is stored.
  if (cache) cache->node_added(prepared.node);
  return std::move(prepared.node);
}

Result<AssetNode> import_file_node(DesktopCore& core, std::string_view project_id,
                                   std::string_view source_path, std::optional<std::string> title,
                                   std::optional<double> x, std::optional<double> y) {
  const fs::path source(source_path);
  // The check runs before the project is locked: relative paths, paths that cannot be inspected
  // and anything other than a regular file are refused with kInvalidFile.
  const auto kind = platform::inspect_target(source);
  if (!source.is_absolute() || !kind || *kind != platform::EntryKind::kRegular) {
    return std::unexpected(
        core_error(codes::kInvalidFile, "source path must be an absolute existing file"));
  }
  auto imported = with_active_project(
      core, project_id, Gate::kWrite, [&](ActiveProject& active) -> Result<AssetNode> {
        // Files imported this way always start outside the gallery.
        return import_local_file(active.db, &active.cache, source, std::move(title), x, y, false);
      });
  if (!imported) return imported;
  emit_core_event(core, project_id, change_kinds::kNodesCreated, {imported->id});
  return imported;
}

}  // namespace brim
