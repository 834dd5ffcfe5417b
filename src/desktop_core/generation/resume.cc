#include "desktop_core/generation/resume.h"

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop_core/delivery/delivery.h"
#include "desktop_core/generation/generation_codes.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/observer/generation_job.h"
#include "storage/db/lineage_read.h"

namespace brim {

namespace {

// What the scan keeps of one pending edge until the core state lock is released.
struct ResumedEdge {
  AssetNode node;
  AssetEdge edge;
  LineageDb db;
  ProjectLock hold;
  LiveEdgeToken live;
};

struct ResumeScan {
  std::string project_id;
  std::vector<ResumedEdge> entries;
};

Result<ResumeScan> scan_pending_edges(DesktopCore& core) {
  return with_active_project(
      core, std::nullopt, Gate::kRead, [&core](ActiveProject& active) -> Result<ResumeScan> {
        const std::string& project_id = active.project.path;
        // Copied before the graph is read: an edge whose job ends after this copy was taken may
        // still look pending in the graph, and must not get a second job.
        const std::set<LiveEdgeKey> live = core.live_edges().snapshot();
        auto graph = load_graph(active.db);
        if (!graph) return std::unexpected(as_local_error(std::move(graph).error()));

        std::unordered_map<std::string_view, const AssetNode*> nodes;
        for (const auto& node : graph->nodes) nodes.emplace(node.id, &node);

        // What deliveries stopped by a crash left in "assets/": every temporary file whose node
        // has no job now. The state lock is held, so no job of this project starts meanwhile.
        std::set<std::string> live_stems;
        for (const auto& edge : graph->edges) {
          if (live.contains(LiveEdgeKey(project_id, edge.id))) {
            live_stems.insert(delivery_temp_stem(edge.child_node_id));
          }
        }
        remove_delivery_temps(active.project.path, [&](std::string_view stem) {
          return live_stems.contains(std::string(stem));
        });

        ResumeScan scan{project_id, {}};
        for (const auto& edge : graph->edges) {
          if (!GraphCache::edge_in_flight(edge)) continue;
          if (live.contains(LiveEdgeKey(project_id, edge.id))) continue;
          auto child = nodes.find(edge.child_node_id);
          if (child == nodes.end()) {
            core.diagnose(edge.id, codes::kRecoveryFailed);
            continue;
          }
          auto token = core.live_edges().add(project_id, edge.id);
          if (!token) continue;  // a job for it started after the copy
          auto db = active.db.open_duplicate();
          if (!db) {
            core.diagnose(edge.id, codes::kLocalError);
            continue;
          }
          auto hold = retain_project_lock(active.lock);
          if (!hold) {
            core.diagnose(edge.id, hold.error().code);
            continue;
          }
          scan.entries.push_back(ResumedEdge{*child->second, edge, std::move(*db), std::move(*hold),
                                             std::move(*token)});
        }
        return scan;
      });
}

}  // namespace

Result<void> resume_generation_jobs(const std::shared_ptr<DesktopCore>& core) {
  ASSIGN_OR_RETURN(ResumeScan scan, scan_pending_edges(*core));
  for (auto& entry : scan.entries) {
    const bool has_task = entry.edge.task_ref.has_value();
    GenerationJob job{.node = std::move(entry.node),
                      .edge = std::move(entry.edge),
                      .kind = has_task ? ObserverJobKind(job_kind::Poll{})
                                       : ObserverJobKind(job_kind::Submit{.first_attempt = false}),
                      .db = std::move(entry.db),
                      .project_lock = std::move(entry.hold),
                      .project_id = scan.project_id,
                      .inputs = std::nullopt,
                      .credential = std::nullopt,
                      .attempts = 0,
                      .live = std::move(entry.live)};
    // A closed queue drops this job; the entries not yet sent go with `scan`.
    RETURN_IF_ERROR(enqueue_observer_job(*core, std::move(job)));
  }
  return {};
}

}  // namespace brim
