// Starting the agent endpoint with the application: the endpoint steps of the set-up step.
#pragma once

#include <memory>

#include "commands/app_state.h"
#include "mcp_endpoint/transport/agent_endpoint.h"
#include "platform/asset_scope.h"

namespace brim {

// Makes the launch's bearer token (a new random UUID), then binds the endpoint on 127.0.0.1,
// writes `mcp-connection.json` and starts serving, all before it returns, with the core and the
// Skill Library of `state` and the asset scope that the project tools widen (which must outlive
// the endpoint). Sessions expire on the core's clock. On failure it writes "mcp endpoint stopped:
// {error}" to standard error and returns no endpoint; the application goes on without one.
std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope);

// The same with the endpoint's options (tests: short intervals, their own tools).
std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope,
                                                         mcp::AgentEndpointOptions options);

}  // namespace brim
