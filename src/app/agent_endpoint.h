// Starting the agent endpoint with the application: the endpoint steps of the set-up step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "commands/app_state.h"
#include "mcp_endpoint/transport/agent_endpoint.h"
#include "platform/asset_scope.h"

namespace brim {

// The process's open-files limits (`RLIMIT_NOFILE`), `kNoOpenFilesLimit` where there is none.
inline constexpr std::uint64_t kNoOpenFilesLimit = std::numeric_limits<std::uint64_t>::max();
struct OpenFilesLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

// Descriptors the program keeps for its own files beside the endpoint's sockets: a base for the
// process itself (standard streams, the window and its web processes' channels, the lineage
// database of the open project, the front-end commands' workers, the generation observer's
// downloads), and a few for each of the endpoint's call workers, which open the registry, project
// documents, databases and assets while they run. 256 + 4 per worker: 448 with the 48 workers of
// a machine of up to 12 cores.
inline constexpr std::uint64_t kOwnFilesBase = 256;
inline constexpr std::uint64_t kFilesPerCallWorker = 4;
std::uint64_t own_files_reserve(const mcp::AgentEndpointOptions& options);

// Where the hard limit leaves too few descriptors for the endpoint's limits, they are lowered to
// fit, but never below these: room for an agent bridge's ten sockets and then some, and for one
// session's event streams.
inline constexpr std::size_t kMinAgentConnections = 16;
inline constexpr std::size_t kMinAgentStreams = 4;

// What the program does about its open-files limit before the endpoint starts.
struct OpenFilesPlan {
  std::optional<std::uint64_t> soft;  // the soft limit to set; none: left as it is
  // The endpoint's limits, lowered where the hard limit is too low for them.
  std::size_t max_connections = 0;
  std::size_t max_streams = 0;
  std::size_t max_kept_alive = 0;
  std::string notice;  // the line for standard error when they were lowered; empty otherwise
};

// Room for the endpoint's connections and event streams and the program's own files: the soft
// limit is raised as far as that needs and never above the hard limit (one already higher is left
// alone); where even the hard limit is too low, the connections and streams share what it leaves
// after the program's own files, in proportion to their limits and each at least its floor, and
// no more connections are kept alive than three quarters of them.
OpenFilesPlan plan_open_files(const mcp::AgentEndpointOptions& options, OpenFilesLimits limits);

// Makes the launch's bearer token (a new random UUID), sets the open-files limit as
// `plan_open_files` says (with its line on standard error where the endpoint's limits were
// lowered), then binds the endpoint on 127.0.0.1, writes `mcp-connection.json` and starts
// serving, all before it returns, with the core and the Skill Library of `state` and the asset
// scope that the project tools widen (which must outlive the endpoint). Sessions expire on the
// core's clock. On failure it writes "mcp endpoint stopped: {error}" to standard error and
// returns no endpoint; the application goes on without one.
std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope);

// The same with the endpoint's options (tests: short intervals, their own tools).
std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope,
                                                         mcp::AgentEndpointOptions options);

}  // namespace brim
