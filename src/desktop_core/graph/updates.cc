/*
 * Every change here runs inside with_active_project under the write gate, so it applies only while
 * a project is open and, when a project id is given, only to that project. A failed database write
 * invalidates the node cache; a successful one updates it in place. The node-changing functions
 * then read the node back through the refreshed cache. An event is emitted only after the whole
 * callback succeeded, so a failed change leaves no notice behind.
 */
#include "desktop_core/graph/updates.h"

#include "common/timestamp.h"

namespace brim {

namespace {

// Reads a node back after the core changed it. The cache is brought up to date first, which
// reads (and so checks) the whole graph whenever anything else wrote to it; after that the node
// is read by its key alone, which gives what picking it out of the whole graph would give.
Result<AssetNode> read_back(ActiveProject& active, std::string_view id) {
  if (auto fresh = active.cache.refresh(active.db); !fresh) {
    return std::unexpected(as_local_error(std::move(fresh).error()));
  }
  auto node = read_node_row(active.db, id);
  if (!node) return std::unexpected(as_local_error(std::move(node).error()));
  return std::move(*node);
}

}  // namespace

Result<AssetNode> apply_node_update(DesktopCore& core, std::optional<std::string_view> project_id,
                                    std::string_view id, std::optional<std::string> title,
                                    std::optional<std::string> content, std::optional<double> x,
                                    std::optional<double> y) {
  std::string open_id;
  auto updated = with_active_project(
      core, project_id, Gate::kWrite, [&](ActiveProject& active) -> Result<AssetNode> {
        // Kept for the event, because `project_id` may be absent and the event must still name a
        // project.
        open_id = active.project.path;
        if (auto changed = update_node_row(active.db, id, title, content, x, y); !changed) {
          // The write did not go through, so the cache is invalidated instead of being told about
          // a move.
          active.cache.invalidate();
          return std::unexpected(as_local_error(std::move(changed).error()));
        }
        // The cache hears of the move before read_back refreshes it; with x and y both absent this
        // passes two empty optionals.
        active.cache.node_moved(std::string(id), x, y);
        return read_back(active, id);
      });
  // A failure returns its error as it came and emits no event.
  if (!updated) return updated;
  emit_core_event(core, open_id, change_kinds::kNodesUpdated, {updated->id});
  return updated;
}

Result<void> apply_node_positions(DesktopCore& core, std::string_view project_id,
                                  std::span<const NodePosition> positions) {
  auto done = with_active_project(
      core, project_id, Gate::kWrite, [&](ActiveProject& active) -> Result<void> {
        if (auto changed = update_node_positions_batch(active.db, positions); !changed) {
          active.cache.invalidate();
          return std::unexpected(as_local_error(std::move(changed).error()));
        }
        // Cache moves follow the list order, so a later duplicate id ends at its last position.
        for (const auto& p : positions) active.cache.node_moved(p.id, p.x, p.y);
        return {};
      });
  if (!done) return done;
  // The event lists the ids in list order, duplicates included.
  std::vector<std::string> ids;
  ids.reserve(positions.size());
  for (const auto& p : positions) ids.push_back(p.id);
  // Unlike apply_node_update, this names the caller's `project_id` rather than the open project's
  // path.
  emit_core_event(core, project_id, change_kinds::kNodesUpdated, std::move(ids));
  return {};
}

Result<AssetNode> apply_preview_meta(DesktopCore& core, std::string_view project_id,
                                     std::string_view id, const nlohmann::json& patch,
                                     const std::optional<NodePosition>& position) {
  auto updated = with_active_project(
      core, project_id, Gate::kWrite, [&](ActiveProject& active) -> Result<AssetNode> {
        if (auto changed = update_preview_meta(active.db, id, patch, position); !changed) {
          active.cache.invalidate();
          return std::unexpected(as_local_error(std::move(changed).error()));
        }
        // Only a given position touches the cache; the position's own id is used, which need not
        // equal `id`.
        if (position) active.cache.node_moved(position->id, position->x, position->y);
        return read_back(active, id);
      });
  if (!updated) return updated;
  emit_core_event(core, project_id, change_kinds::kNodesUpdated, {updated->id});
  return updated;
}

Result<void> save_project_viewport(DesktopCore& core, std::string viewport) {
  std::string open_id;
  auto saved = with_active_project(
      core, std::nullopt, Gate::kWrite, [&](ActiveProject& active) -> Result<void> {
        open_id = active.project.path;
        // The record keeps the new values even when the write fails, so the next successful
        // write carries them.
        active.project.viewport = std::move(viewport);
        // The timestamp is refreshed with every attempt, including one whose write then fails.
        active.project.updated_at = utc_timestamp_now();
        if (auto written = write_project_json(std::filesystem::path(active.project.path), active.project); !written) {
          return std::unexpected(as_local_error(std::move(written).error()));
        }
        return {};
      });
  if (!saved) return saved;
  emit_core_event(core, open_id, change_kinds::kViewportUpdated, {});
  return {};
}

}  // namespace brim
