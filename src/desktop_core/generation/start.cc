#include "desktop_core/generation/start.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/timestamp.h"
#include "common/uuid.h"
#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/credentials/service_api.h"
#include "desktop_core/generation/catalog.h"
#include "desktop_core/generation/video_values.h"
#include "desktop_core/generation_request/prepared_generation.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/placement.h"
#include "desktop_core/observer/generation_job.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"

namespace brim {

namespace {

// Refuses a request that the submission could never send: an image request by the service
// client's own rule (check_image_request_sendable); every other capability goes to the video
// endpoint, whose duration and size are worked out from the values exactly as the submission
// will work them out.
Result<void> check_sendable(const PreparedGeneration& prepared) {
  const auto values = prepared.params.find("values");
  if (prepared.capability.id == "image.generate") {
    if (values == prepared.params.end()) return check_image_request_sendable(nlohmann::json());
    return check_image_request_sendable(*values);
  }
  if (values == prepared.params.end()) return {};
  return check_video_request_sendable(*values);
}

// What the locked part of a start hands out: the job to queue and the answer.
struct RecordedGeneration {
  GenerationJob job;
  nlohmann::json result;
};

Result<RecordedGeneration> record_generation(DesktopCore& core, const CoreGenerateRequest& request,
                                             const Catalog& catalog,
                                             const AccountCredential& credential) {
  return with_active_project(
      core, std::string_view(request.project_id), Gate::kWrite,
      [&](ActiveProject& active) -> Result<RecordedGeneration> {
        auto graph = load_graph(active.db);
        if (!graph) return std::unexpected(as_local_error(std::move(graph).error()));

        const auto in_flight =
            std::count_if(graph->edges.begin(), graph->edges.end(), &GraphCache::edge_in_flight);
        if (in_flight >= kMaxGenerationsInFlight) {
          return std::unexpected(
              core_error(kGenerationCapacityCode, "too many local generations are pending"));
        }

        const std::filesystem::path folder(active.project.path);
        ASSIGN_OR_RETURN(
            PreparedGeneration prepared,
            build_generation_request(request, catalog.capabilities, graph->nodes, folder));
        RETURN_IF_ERROR(check_sendable(prepared));
        const CanvasPoint position = place_generated_node(*graph, prepared.parent_node_ids);

        AssetNode node;
        node.id = new_node_id();
        node.type = prepared.capability.output;
        node.title = prepared.capability.output + " (generating...)";
        node.created_at = utc_timestamp_now();
        node.pos_x = position.x;
        node.pos_y = position.y;
        node.in_gallery = false;

        AssetEdge edge;
        edge.id = "e-" + new_uuid_v4();
        edge.parent_node_ids = std::move(prepared.parent_node_ids);
        edge.child_node_id = node.id;
        edge.capability = prepared.capability.id;
        edge.provider = prepared.binding.provider;
        edge.model = prepared.binding.model;
        auto params = JsonText::from_value(prepared.params);
        if (!params) return std::unexpected(as_local_error(std::move(params).error()));
        edge.params = std::move(*params);
        edge.created_at = node.created_at;
        edge.idempotency_key = "gen-" + new_uuid_v4();
        edge.owner_account_id = credential.user_id;

        ASSIGN_OR_RETURN(ProjectLock hold, retain_project_lock(active.lock));
        // The write gate is held here, so the new connection's schema check needs no gate of its
        // own; it then carries the project's gate like every connection of this project.
        auto db = open_lineage_db(folder);
        if (!db) return std::unexpected(as_local_error(std::move(db).error()));
        db->attach_write_gate(active.db.write_gate());

        // Registered before the rows exist and while the core state lock is held, so a resume of
        // this project (which reads the live set under the same lock) never takes the edge up.
        auto live = core.live_edges().add(active.project.path, edge.id);
        if (!live) {
          return std::unexpected(as_local_error("generation edge is already live: " + edge.id));
        }

        if (auto stored = insert_generation(active.db, node, edge); !stored) {
          active.cache.invalidate();
          return std::unexpected(as_local_error(std::move(stored).error()));
        }
        active.cache.invalidate();

        nlohmann::json result = nlohmann::json::object();
        result["nodeId"] = node.id;
        result["edgeId"] = edge.id;
        result["taskStatus"] = nullptr;
        result["submissionPending"] = true;

        GenerationJob job{.node = std::move(node),
                          .edge = std::move(edge),
                          .kind = job_kind::Submit{.first_attempt = true},
                          .db = std::move(*db),
                          .project_lock = std::move(hold),
                          .project_id = active.project.path,
                          .inputs = std::move(prepared.local_inputs),
                          .credential = credential,
                          .attempts = 0,
                          .live = std::move(*live)};
        return RecordedGeneration{std::move(job), std::move(result)};
      });
}

}  // namespace

Result<nlohmann::json> create_generation(const std::shared_ptr<DesktopCore>& core,
                                         CoreGenerateRequest request) {
  ASSIGN_OR_RETURN(AccountCredential credential, require_account_credential(*core));
  ASSIGN_OR_RETURN(Catalog catalog, fetch_catalog(core->base_url(), service_settings(*core)));
  ASSIGN_OR_RETURN(RecordedGeneration recorded,
                   record_generation(*core, request, catalog, credential));
  // Both locks are released. A closed queue drops the job with its connection and hold; the
  // rows stay pending and the next opening of the project takes them up.
  RETURN_IF_ERROR(enqueue_observer_job(*core, std::move(recorded.job)));
  return std::move(recorded.result);
}

}  // namespace brim
