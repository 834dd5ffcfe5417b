/*
 * Sets or clears the Gallery flag on nodes of the open project inside a write frame. It loads the
 * graph and checks every distinct id before writing anything: each id must exist, and an added
 * node must also be complete against its latest incoming edge. One batch write then stores the
 * flag, and a re-read of the graph supplies the answered nodes. The "nodes-updated" event is
 * emitted only after the frame returns.
 */
#include "desktop_core/graph/gallery_membership.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "desktop_core/graph/gallery_search.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"

namespace brim {

Result<std::vector<AssetNode>> change_gallery_membership(DesktopCore& core,
                                                         std::string_view project_id,
                                                         std::span<const std::string> node_ids,
                                                         bool in_gallery) {
  if (node_ids.empty()) {
    return std::unexpected(core_error(codes::kInvalidRequest, "at least one nodeId is required"));
  }
  // Distinct ids in request order, so that the first bad id of the request is the one named.
  std::unordered_set<std::string> wanted;
  std::vector<std::string> distinct;
  for (const std::string& id : node_ids) {
    if (wanted.insert(id).second) distinct.push_back(id);
  }

  std::string changed_project;
  auto changed = with_active_project(
      core, project_id, Gate::kWrite, [&](ActiveProject& active) -> Result<std::vector<AssetNode>> {
        auto graph = load_graph(active.db);
        if (!graph) return std::unexpected(as_local_error(std::move(graph).error()));
        const auto incoming = index_incoming_edges(graph->edges);
        std::unordered_map<std::string_view, const AssetNode*> by_id;
        by_id.reserve(graph->nodes.size());
        // try_emplace keeps the first node of a repeated id; the map's keys view into `graph`, so
        // it must outlive them.
        for (const AssetNode& node : graph->nodes) by_id.try_emplace(node.id, &node);

        for (const std::string& id : distinct) {
          const auto found = by_id.find(id);
          if (found == by_id.end()) {
            return std::unexpected(
                core_error_formatted(codes::kNodeNotFound, fmt::format("node not found: {}", id)));
          }
          // Removal needs only existence, so an unknown id still fails the whole request.
          if (!in_gallery) continue;
          const auto edge = incoming.find(id);
          // An error here, unlike in the search, fails the whole request instead of dropping the
          // node.
          ASSIGN_OR_RETURN(bool complete, is_complete_local_asset(
                                              active.db.project_dir(), *found->second,
                                              edge == incoming.end() ? nullptr : edge->second));
          if (!complete) {
            return std::unexpected(core_error(
                codes::kInvalidGalleryAsset, "only complete local assets can be added to Gallery"));
          }
        }

        if (auto stored = set_gallery_membership_batch(active.db, distinct, in_gallery); !stored) {
          return std::unexpected(as_local_error(std::move(stored).error()));
        }
        // The flag is no part of the graph cache, which stays valid.
        auto reread = load_graph(active.db);
        if (!reread) return std::unexpected(as_local_error(std::move(reread).error()));
        std::vector<AssetNode> result;
        result.reserve(distinct.size());
        // The answer follows graph order, not request order: a request [b, a, b] answers a then b
        // when a was created first.
        for (AssetNode& node : reread->nodes) {
          if (wanted.contains(node.id)) result.push_back(std::move(node));
        }
        // Copied out because `active` is gone once the frame returns.
        changed_project = active.project.path;
        return result;
      });
  // No event on any error, even when the flag was stored but the re-read failed.
  if (!changed) return changed;

  std::vector<std::string> ids;
  ids.reserve(changed->size());
  for (const AssetNode& node : *changed) ids.push_back(node.id);
  emit_core_event(core, changed_project, change_kinds::kNodesUpdated, std::move(ids));
  return changed;
}

}  // namespace brim
