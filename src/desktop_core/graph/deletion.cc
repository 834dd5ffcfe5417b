#include "desktop_core/graph/deletion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/file_info.h"
#include "storage/assets.h"

namespace brim {

namespace fs = std::filesystem;

std::unordered_set<std::string> collect_descendants(const std::string& root,
                                                    std::span<const AssetEdge> edges) {
  std::unordered_set<std::string> found{root};
  bool added = true;
  while (added) {
    added = false;
    for (const auto& edge : edges) {
      for (const auto& parent : edge.parent_node_ids) {
        if (found.contains(parent)) {
          if (found.insert(edge.child_node_id).second) added = true;
          break;
        }
      }
    }
  }
  return found;
}

namespace {

// The asset file of a node that is being deleted: nullopt when there is nothing to remove.
// A link is removed itself, never the file it points to (which may belong to another node);
// a path that leads outside the assets folder fails the deletion.
MsgResult<std::optional<fs::path>> asset_to_remove(const fs::path& project_folder,
                                                   const fs::path& assets,
                                                   const std::string& asset_path) {
  ASSIGN_OR_RETURN(auto resolved, resolve_project_asset(project_folder, asset_path));
  // The entry itself: the canonical parent folder joined with the last component.
  const fs::path relative(asset_path.substr(std::string_view("assets/").size()));
  const fs::path entry_parent_raw = (assets / relative).parent_path();
  auto entry_parent = platform::canonical_path(entry_parent_raw);
  if (entry_parent && platform::path_within(*entry_parent, assets, true)) {
    const fs::path entry = *entry_parent / relative.filename();
    if (auto kind = platform::inspect_entry(entry); kind && *kind == platform::EntryKind::kLink) {
      return std::optional<fs::path>(entry);
    }
  }
  return resolved;
}

}  // namespace

Result<std::vector<std::string>> delete_nodes_with_descendants(
    DesktopCore& core, std::string_view project_id, std::span<const std::string> node_ids) {
  if (node_ids.empty()) return std::vector<std::string>{};
  auto deleted = with_active_project(
      core, project_id, Gate::kWrite,
      [&](ActiveProject& active) -> Result<std::vector<std::string>> {
        GraphCache& cache = active.cache;
        if (auto fresh = cache.refresh(active.db); !fresh) {
          return std::unexpected(as_local_error(std::move(fresh).error()));
        }
        for (const auto& id : node_ids) {
          if (!cache.has_node(id)) {
            return std::unexpected(
                core_error_formatted(codes::kNodeNotFound, fmt::format("node not found: {}", id)));
          }
        }
        const GraphCache::DeletionPlan plan = cache.plan_deletion(node_ids);
        if (plan.in_flight) {
          return std::unexpected(core_error(codes::kGenerationInFlight,
                                            "pending, queued, or running lineage cannot be deleted"));
        }
        const fs::path folder(active.project.path);
        std::vector<fs::path> files;
        fs::path assets;
        if (!plan.file_paths.empty()) {
          auto dir = ensure_assets_dir(folder);
          if (!dir) return std::unexpected(as_local_error(std::move(dir).error()));
          assets = std::move(*dir);
        }
        for (const auto& asset_path : plan.file_paths) {
          auto file = asset_to_remove(folder, assets, asset_path);
          if (!file) return std::unexpected(as_local_error(std::move(file).error()));
          if (*file) files.push_back(std::move(**file));
        }
        // Both lists are in key order, which keeps the database's page accesses local.
        if (auto removed = delete_node_set(active.db, plan.node_ids, plan.edge_ids); !removed) {
          cache.invalidate();
          return std::unexpected(as_local_error(std::move(removed).error()));
        }
        cache.apply_deletion(plan);
        // The rows are gone; a file that cannot be removed stays behind without failing the call.
        for (const auto& file : files) ::unlink(file.c_str());
        return plan.node_ids;
      });
  if (!deleted) return deleted;
  emit_core_event(core, project_id, change_kinds::kNodesDeleted, *deleted);
  return deleted;
}

Result<std::vector<std::string>> delete_node_with_descendants(DesktopCore& core,
                                                              std::string_view project_id,
                                                              std::string_view node_id) {
  const std::string ids[] = {std::string(node_id)};
  return delete_nodes_with_descendants(core, project_id, ids);
}

}  // namespace brim
