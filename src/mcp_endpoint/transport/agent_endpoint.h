// The agent endpoint: the MCP server over streamable HTTP on 127.0.0.1 that outside agents reach
// with the per-launch bearer token, and the connection file that tells them where it is.
//
// One network thread serves every connection (HTTP, the bearer gate, sessions and their event
// streams) and takes no lock of the core, the lineage gate, the registry or the Skill Library;
// every `tools/call` runs on the endpoint's own worker pool, so agent calls that wait on the
// network never hold up the front-end's commands.
//
// Made with `start`; `stop` (also run by the destructor) stops accepting, ends the streams, waits
// up to `stop_drain_limit` for the calls in flight and releases the connection file. Calls still
// running after that are left behind: their worker pool stays until the process ends, and their
// answers are dropped. Call `stop` and the destructor from outside the endpoint's threads.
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

// The application's connection limit. A burst of real clients wants up to two connections each
// at once (its requests and its event stream, which holds one of these until its GET is read):
// 200 agents starting together fit, so none of their connections is closed before it is
// answered, however late a busy machine lets them write.
inline constexpr std::size_t kDefaultMaxConnections = 512;

struct AgentEndpointOptions {
  // The clock of the sessions' idle limit; the system clock when unset.
  std::shared_ptr<Clock> clock;
  // A session in which no message arrives and none is answered for this long ends. A session
  // with a tool call in flight never ends; its time starts again when the answer is sent.
  Clock::duration session_idle_limit = std::chrono::seconds(300);
  // Live sessions at most. A new one ends the session idle longest among those with no call in
  // flight and no open stream; when none qualifies, its `initialize` is refused with 503.
  std::size_t max_sessions = 1024;
  // Comments sent on open event streams so that nothing between closes them.
  std::chrono::milliseconds keep_alive_interval = std::chrono::seconds(15);
  // Connections at once, GET event streams not counted. At the limit the endpoint accepts no
  // more (they wait in the listen backlog) until one ends. While one waits, room is made first
  // by closing the connection accepted longest ago among those that have not yet shown the token
  // and may be closed now: a quarter of a second after its accept, or once its refusal is sent.
  // One accepted while a crowd waited in the backlog (more than 384) counts its quarter of a
  // second from its handshake instead (time in the backlog counts), and may be closed once it
  // sent half a request head. One whose whole head has arrived is served. Only when none is open,
  // by closing the proven connection (one with a request that passed the bearer gate) idle
  // longest between requests (after 2 s idle, and not while its next request already waits in
  // its socket).
  std::size_t max_connections = kDefaultMaxConnections;
  // While more proven connections than this are open (event streams not counted), an answer
  // closes its connection (`Connection: close`), as it does while a connection waits and no
  // connection without the token is open to make the room; so newcomers seldom need an idle
  // one closed for them: a client may be sending its next request into that one at the very
  // moment it closes.
  std::size_t max_kept_alive = 48;
  // Open GET event streams per session, and in all; one more is refused with 409.
  std::size_t max_streams_per_session = 4;
  std::size_t max_streams = 256;
  // A request's header must have arrived this long after the connection was accepted (its first
  // request) or after its first byte (later ones); its body this long after the header.
  std::chrono::milliseconds header_deadline = std::chrono::seconds(30);
  std::chrono::milliseconds body_deadline = std::chrono::seconds(30);
  // A keep-alive connection with no request under way is closed after this long (announced with
  // `Keep-Alive: timeout=`). A running call or an event stream has no deadline.
  std::chrono::milliseconds idle_connection_limit = std::chrono::seconds(60);
  // After a refusal whose request was not read whole, the rest is read and dropped for at most
  // this long and this much before the connection closes, so the client sees the answer.
  std::chrono::milliseconds refusal_drain_limit = std::chrono::seconds(1);
  std::size_t refusal_drain_bytes = 4 * 1024 * 1024;
  // The largest request body, whatever its framing; larger ones get 413.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // Tool calls running at once (the endpoint's worker pool); `WorkerPool::default_max_workers`
  // when 0.
  std::size_t max_call_workers = 0;
  // How long `stop` waits for the calls in flight.
  std::chrono::milliseconds stop_drain_limit = std::chrono::seconds(5);
  // Tests only: called on the network thread with the client's port of the idle connection
  // chosen to make room, before the endpoint looks whether its next request already waits in
  // its socket and closes it.
  std::function<void(std::uint16_t client_port)> on_room_choice;
  // The tools of every session (one table, built at start); `build_tool_router` when unset.
  // Tests give their own.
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

  // Idempotent. Returns within about `stop_drain_limit`, whatever the tools do.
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
