/*
 * Prices a generation request without starting it. The account credential is required first, then
 * the catalog is fetched, the open project's graph is copied out under a read gate, and the
 * request is built exactly as a start builds it. Only the model and the request's parameter values
 * are posted to /v1/estimate. The answer is reduced to its two checked fields plus a fixed
 * currency.
 */
#include "desktop_core/generation/estimate.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/credentials/service_client.h"
#include "desktop_core/generation/catalog.h"
#include "desktop_core/generation_request/prepared_generation.h"
#include "desktop_core/graph/core.h"

namespace brim {

namespace {

// The open project's graph and folder, read under the core state lock.
struct GraphAndFolder {
  ProjectGraph graph;
  std::filesystem::path folder;
};

// An empty project id becomes nullopt, which leaves with_active_project to use the open project; a
// non-empty id is passed on for it to check.
Result<GraphAndFolder> read_open_project(DesktopCore& core, std::string_view project_id) {
  std::optional<std::string_view> checked;
  if (!project_id.empty()) checked = project_id;
  return with_active_project(
      core, checked, Gate::kRead, [](ActiveProject& active) -> Result<GraphAndFolder> {
        auto graph = load_graph(active.db);
        if (!graph) {
          return std::unexpected(as_local_error(std::move(graph).error()));
        }
        return GraphAndFolder{std::move(*graph), std::filesystem::path(active.project.path)};
      });
}

}  // namespace

Result<nlohmann::json> compute_generation_estimate(DesktopCore& core,
                                                   const CoreGenerateRequest& request) {
  ASSIGN_OR_RETURN(AccountCredential credential, require_account_credential(core));
  ASSIGN_OR_RETURN(Catalog catalog, fetch_catalog(core.base_url(), service_settings(core)));
  // A copy: no lock is held from here on. With an empty projectId the input files are looked up
  // in the open project's folder, never relative to the process's working folder.
  ASSIGN_OR_RETURN(GraphAndFolder project, read_open_project(core, request.project_id));
  ASSIGN_OR_RETURN(
      PreparedGeneration prepared,
      build_generation_request(request, catalog.capabilities, project.graph.nodes, project.folder));

  nlohmann::json body = nlohmann::json::object();
  body["model"] = prepared.binding.model;
  // Only an object under "values" is sent: prepared params {"values": {"size": "1024x1024"}} give
  // those parameters, while a missing or non-object values sends {}.
  auto values = prepared.params.find("values");
  body["parameters"] =
      values != prepared.params.end() && values->is_object() ? *values : nlohmann::json::object();

  const ApiSettings settings = service_settings(core);
  ASSIGN_OR_RETURN(
      nlohmann::json answer,
      guarded_json_call(core, credential, [&](std::string_view base_url, std::string_view token) {
        return api_post_json(base_url, "/v1/estimate", token, body, settings);
      }));

  // A non-object answer leaves both pointers null and fails as an omitted estimate. With
  // {"estimate": 3, "affordable": true} the result is {"affordable": true, "currency": "credits",
  // "estimate": 3.0}, the integer turned into a double.
  const nlohmann::json* estimate = nullptr;
  const nlohmann::json* affordable = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("estimate"); it != answer.end()) estimate = &*it;
    if (auto it = answer.find("affordable"); it != answer.end()) affordable = &*it;
  }
  if (!estimate || !estimate->is_number()) {
    return std::unexpected(
        core_error(codes::kApiUnavailable, "estimate response omitted estimate"));
  }
  if (!affordable || !affordable->is_boolean()) {
    return std::unexpected(
        core_error(codes::kApiUnavailable, "estimate response omitted affordable"));
  }
  nlohmann::json result = nlohmann::json::object();
  result["estimate"] = estimate->get<double>();
  result["affordable"] = affordable->get<bool>();
  result["currency"] = "credits";
  return result;
}

}  // namespace brim
