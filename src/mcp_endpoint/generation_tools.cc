// The generation tools: the live model catalog, the cost estimate and the start of a generation,
// over the same core operations as the front-end's commands.
#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/generation/catalog.h"
#include "desktop_core/generation/estimate.h"
#include "desktop_core/generation/start.h"
#include "desktop_core/graph/core.h"
#include "mcp_endpoint/tools.h"

namespace brim::mcp {

namespace {

// Every field moved over unchanged; the core makes every check.
CoreGenerateRequest core_request_of(GenerateArgs args) {
  CoreGenerateRequest request;
  request.project_id = std::move(args.project_id);
  request.capability = std::move(args.capability);
  request.provider = std::move(args.provider);
  request.model = std::move(args.model);
  request.inputs.reserve(args.inputs.size());
  for (GenerateInput& input : args.inputs) {
    request.inputs.push_back(CoreGenerateInput{std::move(input.node_id), std::move(input.role)});
  }
  request.values = std::move(args.values);
  return request;
}

}  // namespace

ToolOutcome get_catalog_tool(const McpEndpointServer& server) {
  // The service settings bound the exchange (connect time-out, stall window, overall limit, body
  // cap), so a silent service cannot hold the worker for long.
  ASSIGN_OR_RETURN(Catalog catalog,
                   fetch_catalog(server.core->base_url(), service_settings(*server.core)));
  return json_value_result_of([&] { return serialize_catalog(catalog); });
}

ToolOutcome estimate_generation_tool(const McpEndpointServer& server, GenerateArgs args) {
  std::shared_ptr<DesktopCore> core = server.core;
  CoreGenerateRequest request = core_request_of(std::move(args));
  return run_tool_job(codes::kCoreUnavailable, "estimate command stopped unexpectedly: ", [&] {
    return compute_generation_estimate(*core, request);
  });
}

ToolOutcome generate_on_node_tool(const McpEndpointServer& server, GenerateArgs args) {
  std::shared_ptr<DesktopCore> core = server.core;
  CoreGenerateRequest request = core_request_of(std::move(args));
  return run_tool_job(codes::kCoreUnavailable, "generation command stopped unexpectedly: ", [&] {
    return create_generation(core, std::move(request));
  });
}

}  // namespace brim::mcp
