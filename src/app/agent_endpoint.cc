#include "app/agent_endpoint.h"

#include <cstdio>

#include "common/uuid.h"
#include "desktop_core/graph/core.h"

namespace brim {

std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope) {
  return start_agent_endpoint(state, asset_scope, {});
}

std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope,
                                                         mcp::AgentEndpointOptions options) {
  // Never stored anywhere but in the connection file; a failing random source ends the process.
  std::string token = new_uuid_v4();
  if (!options.clock && state.core) options.clock = state.core->clock();
  auto endpoint =
      mcp::AgentEndpoint::start(mcp::McpEndpointServer{state.core, state.skills, &asset_scope},
                                std::move(token), std::move(options));
  if (!endpoint) {
    std::fprintf(stderr, "mcp endpoint stopped: %s\n", endpoint.error().c_str());
    std::fflush(stderr);
    return nullptr;
  }
  return std::move(*endpoint);
}

}  // namespace brim
