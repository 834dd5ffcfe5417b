/*
 * Fits the agent endpoint's connection and stream limits to the process's open-files limit, then
 * starts the endpoint. `plan_open_files` only computes: it sets the endpoint's sockets plus the
 * `own_files_reserve` against the soft and hard limits. It then leaves them alone, raises the soft
 * limit, or scales the endpoint's limits down. `fit_open_files` reads the real limits, applies the
 * plan, and writes the resulting limits back into the options. `start_agent_endpoint` runs it
 * before the endpoint starts.
 */
#include "app/agent_endpoint.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "common/uuid.h"
#include "desktop_core/graph/core.h"
#include "platform/worker_pool.h"

namespace brim {

// A `max_call_workers` of zero means the worker pool's default count. For example, 8 workers
// reserve 256 + 4 × 8 = 288 descriptors.
std::uint64_t own_files_reserve(const mcp::AgentEndpointOptions& options) {
  const std::size_t workers =
      options.max_call_workers != 0 ? options.max_call_workers : WorkerPool::default_max_workers();
  return kOwnFilesBase + kFilesPerCallWorker * workers;
}

OpenFilesPlan plan_open_files(const mcp::AgentEndpointOptions& options, OpenFilesLimits limits) {
  OpenFilesPlan plan{
      std::nullopt, options.max_connections, options.max_streams, options.max_kept_alive, {}};
  const std::uint64_t reserve = own_files_reserve(options);
  const std::uint64_t sockets =
      std::uint64_t{options.max_connections} + std::uint64_t{options.max_streams};
  const std::uint64_t needed = sockets + reserve;
  // When the soft limit already suffices, `plan.soft` stays empty and the options pass through
  // unchanged.
  if (limits.soft >= needed) return plan;
  if (limits.hard >= needed) {
    plan.soft = needed;
    return plan;
  }
  // The soft limit is raised to the hard limit only when that is higher, never lowered.
  if (limits.hard > limits.soft) plan.soft = limits.hard;

  // What the hard limit leaves after the program's own files, shared in proportion.
  const std::uint64_t left = limits.hard > reserve ? limits.hard - reserve : 0;
  const auto share = [&](std::size_t limit, std::size_t floor) {
    // Example: hard 1024, reserve 448, so 576 are left; 1000 connections and 200 streams give 1200
    // sockets, so connections get 1000 × 576 / 1200 = 480 and streams 96. When `left` is 0 both
    // fall to their floors, but never above the configured limit.
    const std::uint64_t part = sockets == 0 ? 0 : std::uint64_t{limit} * left / sockets;
    return std::min<std::size_t>(limit, std::max<std::uint64_t>(part, floor));
  };
  plan.max_connections = share(options.max_connections, kMinAgentConnections);
  plan.max_streams = share(options.max_streams, kMinAgentStreams);
  // With 480 connections, at most 360 are kept alive.
  plan.max_kept_alive = std::min(options.max_kept_alive, plan.max_connections * 3 / 4);
  plan.notice = fmt::format(
      "mcp endpoint: the open-files limit of {} is too low for {} connections and {} event "
      "streams beside the program's own {} files; serving {} connections and {} event streams",
      limits.hard, options.max_connections, options.max_streams, reserve, plan.max_connections,
      plan.max_streams);
  return plan;
}

namespace {

// Sets the open-files limit for the endpoint, and its limits to what that allows.
void fit_open_files(mcp::AgentEndpointOptions& options) {
  rlimit current{};
  // If the limits cannot be read, the options keep their configured values and no notice is
  // printed.
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return;
  const auto as_limit = [](rlim_t value) {
    // An unlimited value maps to the largest number, so any `needed` fits and no scaling happens.
    return value == RLIM_INFINITY ? kNoOpenFilesLimit : static_cast<std::uint64_t>(value);
  };
  const OpenFilesLimits limits{as_limit(current.rlim_cur), as_limit(current.rlim_max)};
  auto plan = plan_open_files(options, limits);
  if (plan.soft) {
    rlimit raised = current;
    raised.rlim_cur = static_cast<rlim_t>(*plan.soft);
    // Not raised after all: the endpoint fits the limit as it is.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // Replanning with both limits equal to the current soft limit asks for no raise and shrinks
      // the endpoint to what that limit leaves.
      plan = plan_open_files(options, {limits.soft, limits.soft});
    }
  }
  options.max_connections = plan.max_connections;
  options.max_streams = plan.max_streams;
  options.max_kept_alive = plan.max_kept_alive;
  if (!plan.notice.empty()) {
    std::fprintf(stderr, "%s\n", plan.notice.c_str());
    std::fflush(stderr);
  }
}

}  // namespace

std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope) {
  return start_agent_endpoint(state, asset_scope, {});
}

std::unique_ptr<mcp::AgentEndpoint> start_agent_endpoint(const AppState& state,
                                                         platform::AssetScope& asset_scope,
                                                         mcp::AgentEndpointOptions options) {
  fit_open_files(options);
  // Never stored anywhere but in the connection file; a failing random source ends the process.
  std::string token = new_uuid_v4();
  // A caller's clock is kept; without a core, none is set.
  if (!options.clock && state.core) options.clock = state.core->clock();
  auto endpoint =
      mcp::AgentEndpoint::start(mcp::McpEndpointServer{state.core, state.skills, &asset_scope},
                                std::move(token), std::move(options));
  // The token has already been moved into the failed start, so nothing of it survives here.
  if (!endpoint) {
    std::fprintf(stderr, "mcp endpoint stopped: %s\n", endpoint.error().c_str());
    std::fflush(stderr);
    return nullptr;
  }
  return std::move(*endpoint);
}

}  // namespace brim
