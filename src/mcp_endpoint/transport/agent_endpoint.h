// The agent endpoint: the MCP server over streamable HTTP on 127.0.0.1 that outside agents reach
// with the per-launch bearer token, and the connection file that tells them where it is.
//
// One network thread serves every connection (HTTP, the bearer gate, sessions and their event
// streams) and takes no lock of the core, the lineage gate, the registry or the Skill Library;
// every `tools/call` runs on the endpoint's own worker pool, so agent calls that wait on the
// network never hold up the front-end's commands.
//
// Made with `start`; `stop` (also run by the destructor) stops accepting, ends the streams, waits
// for the calls in flight and releases the connection file. Call `stop` and the destructor from
// outside the endpoint's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "mcp_endpoint/tool_registry.h"

namespace brim::mcp {

struct AgentEndpointOptions {
  // The clock of the sessions' idle limit; the system clock when unset.
  std::shared_ptr<Clock> clock;
  // A session in which no message arrives and none is answered for this long ends. A session
  // with a tool call in flight never ends; its time starts again when the answer is sent.
  Clock::duration session_idle_limit = std::chrono::seconds(300);
  // Comments sent on open event streams so that nothing between closes them.
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(15);
  // Connections at once; the next one is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  // Open GET event streams per session; one more is refused with 409.
  std::size_t max_streams_per_session = 4;
  // The largest request body, whatever its framing; larger ones get 413.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // The tools of every new session; `build_tool_router` when unset. Tests give their own.
  std::function<ToolRegistry()> build_router;
};

class AgentEndpoint {
 public:
  // Binds 127.0.0.1 at a port the system picks, writes `mcp-connection.json` and starts serving,
  // all before it returns. Fails with the text that follows "mcp endpoint stopped: ", the
  // listener closed again and an earlier connection file untouched.
  static MsgResult<std::unique_ptr<AgentEndpoint>> start(McpEndpointServer handles,
                                                         std::string token,
                                                         AgentEndpointOptions options = {});

  ~AgentEndpoint();
  AgentEndpoint(const AgentEndpoint&) = delete;
  AgentEndpoint& operator=(const AgentEndpoint&) = delete;

  std::uint16_t port() const;

  // Idempotent.
  void stop();

  // The tool calls' pool: starts no more calls and waits for the running ones until `deadline`
  // (true when none is left), and starts them again (before a restart of the process). Any
  // thread but the endpoint's own; not while `stop` runs.
  bool drain(std::chrono::steady_clock::time_point deadline);
  void resume();

  class Impl;

 private:
  explicit AgentEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brim::mcp
