// What the endpoint's connections and sessions cost and how they are freed: clients that leave
// during a call, the deadlines of headers, bodies and idle connections, the connection limit as a
// backlog and who makes room at it, the event stream caps, the session cap, and a stop that waits
// a bounded time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "mcp_endpoint/endpoint_fixture.h"
#include "support/tokenless_crowd.h"
#include "support/user_wait.h"

namespace brim::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Connections = std::vector<std::unique_ptr<RawConnection>>;
using SteadyClock = std::chrono::steady_clock;

// An agent that starts its request again on a new connection when its connection closed before
// any answer (nothing ran), until `deadline`.
class PatientAgent {
 public:
  PatientAgent(std::uint16_t port, SteadyClock::time_point deadline)
      : port_(port), deadline_(deadline) {}

  std::optional<RawResponse> exchange(const std::string& request) {
    while (SteadyClock::now() < deadline_) {
      if (!connection_) connection_ = std::make_unique<RawConnection>(port_);
      connection_->send(request);
      auto answer = connection_->read_response(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()));
      if (!answer || answer->header("connection") == "close") connection_.reset();
      if (answer) return answer;
    }
    return std::nullopt;
  }

 private:
  const std::uint16_t port_;
  const SteadyClock::time_point deadline_;
  std::unique_ptr<RawConnection> connection_;
};

class ConnectionLimitsTest : public EndpointTest {
 protected:
  std::string call_request(const std::string& session, const json& id, const std::string& tool) {
    return http_request("POST", "/mcp", mcp_post_headers(token(), session),
                        jsonrpc_request(id, "tools/call", {{"name", tool}}));
  }

  std::string stream_request(const std::string& session) {
    return http_request("GET", "/mcp",
                        {{"Host", "localhost"},
                         {"Authorization", "Bearer " + token()},
                         {"Accept", "text/event-stream"},
                         {"Mcp-Session-Id", session}});
  }

  // A request that is answered on a connection that stays open.
  std::string other_path() {
    return http_request("GET", "/none",
                        {{"Host", "localhost"}, {"Authorization", "Bearer " + token()}});
  }

  int ping_status(const std::string& session) {
    return post(jsonrpc_request(1, "ping"), session).status;
  }
};

// Clients whose calls hang and who then leave free their connections; calls that no worker took
// up before their clients left are not run.
TEST_F(ConnectionLimitsTest, ClientsThatLeaveDuringACallFreeTheirConnections) {
  mcp::AgentEndpointOptions options;
  options.max_connections = 64;
  options.max_call_workers = 48;
  start(options);
  const auto session = open_session();
  {
    Connections held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<RawConnection>(port()));
      held.back()->send(call_request(session, i, "wait"));
    }
    ASSERT_TRUE(waiting_->wait_entered(48));
  }  // every client leaves

  // A new client is served at once, and the 64 slots are free again.
  const auto fresh = open_session();
  EXPECT_EQ(ping_status(fresh), 200);
  Connections again;
  for (int i = 0; i < 64; ++i) {
    again.push_back(std::make_unique<RawConnection>(port()));
    again.back()->send(other_path());
    auto answer = again.back()->read_response();
    ASSERT_TRUE(answer.has_value()) << "connection " << i;
    EXPECT_EQ(answer->status, 404);
  }
  again.clear();

  // Its call runs once a worker is free; the 16 calls still queued when their clients left never
  // ran.
  RawConnection caller(port());
  caller.send(call_request(fresh, 1, "echo"));
  waiting_->release();
  auto answer = caller.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json()["result"]["content"][0]["text"], "absent");
  ASSERT_TRUE(waiting_->wait_left(48));
  std::lock_guard lock(waiting_->mutex);
  EXPECT_EQ(waiting_->entered, 48);
}

// While its call runs, a client may send its next request, as large as a request may be; one that
// sends more is closed at once (its call's answer is dropped as for a client that left), and its
// connection's slot is free again for the next client while that call still runs.
TEST_F(ConnectionLimitsTest, AClientSendingMoreThanOneRequestDuringItsCallIsClosed) {
  constexpr std::size_t kHeaderLimit = 64 * 1024;  // the endpoint's bound of a request header
  mcp::AgentEndpointOptions options;
  options.max_connections = 1;
  options.max_body_bytes = 1024;
  start(options);
  const auto session = open_session();
  const std::size_t one_request = kHeaderLimit + options.max_body_bytes;

  int held = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawConnection flooding(port());
    flooding.send(call_request(session, round, "wait"));
    ASSERT_TRUE(waiting_->wait_entered(++held));
    flooding.send(std::string(one_request + 1, 'x'));
    EXPECT_TRUE(flooding.closed_by_server(5s));
    RawConnection next(port());  // the only slot is its
    next.send(other_path());
    auto answer = next.read_response(5s);
    ASSERT_TRUE(answer.has_value()) << "the closed connection still holds the only slot";
    EXPECT_EQ(answer->status, 404);
  }

  // The next request whole, as large as one may be, waits for the call's answer and is served.
  const auto arguments = [](std::size_t pad) { return json{{"pad", std::string(pad, 'p')}}; };
  const auto body_for = [&](std::size_t pad) {
    return jsonrpc_request(7, "tools/call", {{"name", "echo"}, {"arguments", arguments(pad)}});
  };
  const std::size_t pad = options.max_body_bytes - body_for(0).size();
  const std::string body = body_for(pad);
  ASSERT_EQ(body.size(), options.max_body_bytes);
  auto headers = mcp_post_headers(token(), session);
  const auto head_size = http_request("POST", "/mcp", headers, body).size() - body.size();
  headers.emplace_back("x-pad", std::string(kHeaderLimit - 256 - head_size, 'h'));
  const std::string next_request = http_request("POST", "/mcp", headers, body);
  ASSERT_LE(next_request.size(), one_request);
  ASSERT_GT(next_request.size(), one_request - 512);

  RawConnection patient(port());
  patient.send(call_request(session, 6, "wait"));
  ASSERT_TRUE(waiting_->wait_entered(++held));
  patient.send(next_request);
  ASSERT_TRUE(patient.wait_until_received());
  EXPECT_EQ(patient.read_bytes(1, 200ms), "");
  waiting_->release();
  auto first = patient.read_response();
  ASSERT_TRUE(first.has_value()) << "closed with one request waiting";
  EXPECT_EQ(first->json()["result"]["content"][0]["text"], "released");
  auto second = patient.read_response();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->json()["result"]["content"][0]["text"], arguments(pad).dump());
  EXPECT_TRUE(waiting_->wait_left(held));
}

TEST_F(ConnectionLimitsTest, StopWaitsABoundedTimeAndLeavesAStuckCallBehind) {
  mcp::AgentEndpointOptions options;
  options.stop_drain_limit = 200ms;
  start(options);
  const auto session = open_session();
  RawConnection waiting(port());
  waiting.send(call_request(session, 1, "wait"));
  ASSERT_TRUE(waiting_->wait_entered(1));

  auto stopped = std::async(std::launch::async, [&] { endpoint_->stop(); });
  const bool returned = stopped.wait_for(10s) == std::future_status::ready;
  waiting_->release();  // unblocks a stop that waits for ever, so the test ends either way
  stopped.wait();
  EXPECT_TRUE(returned) << "stop waited for the stuck call";
  EXPECT_FALSE(std::filesystem::exists(home_.app_data() / "mcp-connection.json"));
  EXPECT_TRUE(waiting.closed_by_server());
  // The call left behind ends later and posts nothing.
  EXPECT_TRUE(waiting_->wait_left(1));
}

// Every deadline closes its connection; a running call and an event stream have none.
TEST_F(ConnectionLimitsTest, DeadlinesCloseConnectionsThatStall) {
  mcp::AgentEndpointOptions options;
  options.header_deadline = 300ms;
  options.body_deadline = 300ms;
  options.idle_connection_limit = 300ms;
  start(options);
  const auto session = open_session();

  struct Case {
    const char* name;
    std::string sent;  // before the connection falls silent
    bool answered_first;
  };
  const std::string post_head =
      http_request("POST", "/mcp", mcp_post_headers(token(), session), jsonrpc_request(1, "ping"));
  const std::vector<Case> cases = {
      {"nothing sent", "", false},
      {"half a header", "GET /mcp HTTP/1.1\r\nHost: localhost\r\n", false},
      {"a header without its body", post_head.substr(0, post_head.size() - 5), false},
      {"idle after an answer", other_path(), true},
      {"half of a second header", other_path() + "GET /none HTTP/1.1\r\n", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    RawConnection connection(port());
    connection.send(row.sent);
    if (row.answered_first) {
      ASSERT_TRUE(connection.read_response().has_value());
    }
    EXPECT_TRUE(connection.closed_by_server(5s));
  }

  // A call that outlasts every deadline is answered; a stream stays open past them.
  RawConnection stream(port());
  stream.send(stream_request(session));
  ASSERT_FALSE(stream.read_bytes(10, 5s).empty());
  RawConnection waiting(port());
  waiting.send(call_request(session, 2, "wait"));
  ASSERT_TRUE(waiting_->wait_entered(1));
  std::this_thread::sleep_for(1s);
  waiting_->release();
  auto answer = waiting.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json()["result"]["content"][0]["text"], "released");
  EXPECT_EQ(answer->header("keep-alive"), "timeout=1");
  EXPECT_FALSE(stream.closed_by_server(100ms));
}

// 64 silent connections from any local process fill the endpoint and are closed at their
// deadline, and the client waiting behind them is served.
TEST_F(ConnectionLimitsTest, SilentConnectionsDoNotLockAgentsOut) {
  mcp::AgentEndpointOptions options;
  options.max_connections = 64;
  options.header_deadline = 500ms;
  start(options);
  Connections silent;
  for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<RawConnection>(port()));
  RawConnection agent(port());  // waits in the backlog
  agent.send(http_request("POST", "/mcp", mcp_post_headers(token()),
                          jsonrpc_request(1, "initialize", initialize_params())));
  auto answer = agent.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  for (auto& connection : silent) EXPECT_TRUE(connection->closed_by_server(5s));
}

// A process without the token holds every connection with silent ones and keeps a crowd waiting
// behind them, replacing each as soon as it is closed: an agent with the token still gets in.
TEST_F(ConnectionLimitsTest, AProcessWithoutTheTokenDoesNotKeepAnAgentOut) {
  start();  // the application's limits and deadlines
  const int held = static_cast<int>(mcp::kDefaultMaxConnections);
  TokenlessCrowd crowd(port(), held + crowd_that_fits(300, held));
  PatientAgent agent(port(), SteadyClock::now() + user_wait(5s));
  const auto initialized =
      agent.exchange(http_request("POST", "/mcp", mcp_post_headers(token()),
                                  jsonrpc_request(1, "initialize", initialize_params())));
  ASSERT_TRUE(initialized.has_value()) << "initialize was not answered within 5 s";
  ASSERT_EQ(initialized->status, 200);
  // The crowd makes the room: the agent's connection stays open for its next request.
  EXPECT_NE(initialized->header("connection"), "close");
  const auto session = initialized->header("mcp-session-id").value_or("");
  const auto called = agent.exchange(call_request(session, 2, "echo"));
  ASSERT_TRUE(called.has_value()) << "the tool call was not answered within 5 s";
  EXPECT_EQ(called->json()["result"]["content"][0]["text"], "absent");
  EXPECT_GT(crowd.replaced(), 0);
}

// The crowd fills the application's connections and the listen backlog. A few hundred deep, each
// of its connections has its grace from its accept; thousands deep, one that has waited there as
// long as its grace allows, or whose refusal is sent, or whose head is half-sent, makes room at
// once. Either way an agent's new connections get through the crowd without starting again.
TEST_F(ConnectionLimitsTest, AnAgentGetsThroughACrowdWaitingInTheBacklogWhateverItSends) {
  const std::string head_without_token =
      "POST /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: application/json, text/event-stream\r\n"
      "Content-Type: application/json\r\n";
  struct Row {
    std::string sent;
    int waiting;
    std::string payload;
  };
  const std::vector<Row> rows = {
      {"nothing", 150, ""},
      {"nothing", 250, ""},
      {"nothing", 2000, ""},
      {"nothing", 4000, ""},
      {"part of a head", 2000, head_without_token},
      {"a whole head without the token", 2000,
       http_request("POST", "/mcp",
                    {{"Host", "localhost"},
                     {"Accept", "application/json, text/event-stream"},
                     {"Content-Type", "application/json"}},
                    jsonrpc_request(1, "initialize", initialize_params()))},
      {"a head without the token declaring a 4 MiB body", 2000,
       head_without_token + "Content-Length: 4194304\r\n\r\n" + std::string(16 * 1024, '{')},
  };
  const int held = static_cast<int>(mcp::kDefaultMaxConnections);
  for (const auto& row : rows) {
    const int waiting = crowd_that_fits(row.waiting, held);
    SCOPED_TRACE(fmt::format("the crowd sends {}, {} + {} connections", row.sent, held, waiting));
    if (endpoint_) endpoint_->stop();
    endpoint_.reset();
    start();  // the application's limits and deadlines
    TokenlessCrowd crowd(port(), held + waiting, row.payload);

    // Each request on a new connection, answered without starting again, all within 5 s.
    const auto deadline = SteadyClock::now() + user_wait(5s);
    const auto exchange = [&](const std::string& request) -> std::optional<RawResponse> {
      RawConnection connection(port());
      connection.send(request);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      return connection.read_response(std::max(left, 1ms));
    };
    const auto initialized =
        exchange(http_request("POST", "/mcp", mcp_post_headers(token()),
                              jsonrpc_request(1, "initialize", initialize_params())));
    if (!initialized) {
      ADD_FAILURE() << "initialize was not answered within 5 s";
      continue;
    }
    EXPECT_EQ(initialized->status, 200);
    const auto session = initialized->header("mcp-session-id").value_or("");
    const auto notified =
        exchange(http_request("POST", "/mcp", mcp_post_headers(token(), session),
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
    if (!notified) {
      ADD_FAILURE() << "notifications/initialized was not answered within 5 s";
      continue;
    }
    EXPECT_EQ(notified->status, 202);
    const auto called = exchange(call_request(session, 2, "echo"));
    if (!called) {
      ADD_FAILURE() << "the tool call was not answered within 5 s";
      continue;
    }
    EXPECT_EQ(called->json()["result"]["content"][0]["text"], "absent");
  }
}

// A burst of clients that connect at once and each write their request only 400 ms after their
// connect, as 200 agents starting together on a busy machine do (each wants a connection for its
// requests and one for its event stream): at the application's limits none of them is closed to
// make room, and every one is answered.
TEST_F(ConnectionLimitsTest, ABurstOfLateWritersIsAnsweredWhole) {
  start();  // the application's limits and deadlines
  constexpr int kClients = 400;
  struct LateWriter {
    std::unique_ptr<RawConnection> connection;
    SteadyClock::time_point writes_at;
  };
  std::vector<LateWriter> burst;
  for (int i = 0; i < kClients; ++i) {
    burst.push_back({std::make_unique<RawConnection>(port()), SteadyClock::now() + 400ms});
  }
  for (auto& client : burst) {
    std::this_thread::sleep_until(client.writes_at);
    client.connection->send(other_path());
  }
  int answered = 0;
  for (auto& client : burst) {
    const auto answer = client.connection->read_response();
    answered += answer && answer->status == 404 ? 1 : 0;
  }
  EXPECT_EQ(answered, kClients) << kClients - answered << " closed before any answer";
}

// A client whose request head comes in two writes 5 ms apart gets the one free connection of an
// endpoint full at 64 while a few others wait behind it, as in a burst of real clients: it is
// served.
TEST_F(ConnectionLimitsTest, AClientWhoseHeadComesInTwoWritesIsServedWithAFewWaitingBehindIt) {
  const auto request = http_request("POST", "/mcp", mcp_post_headers(token()),
                                    jsonrpc_request(1, "initialize", initialize_params()));
  const auto first = request.find("\r\n") + 2;  // the request line
  int held_in_all = 0;
  for (const int behind_count : {1, 10}) {
    SCOPED_TRACE(fmt::format("{} waiting behind it", behind_count));
    if (endpoint_) endpoint_->stop();
    endpoint_.reset();
    mcp::AgentEndpointOptions options;
    options.max_connections = 64;
    options.max_call_workers = 64;
    start(options);
    const auto session = open_session();
    {
      std::lock_guard lock(waiting_->mutex);
      waiting_->released = false;  // the row before let its calls go
    }
    Connections held;  // the 64 connections, each with its call running
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<RawConnection>(port()));
      held.back()->send(call_request(session, i, "wait"));
    }
    held_in_all += 64;
    ASSERT_TRUE(waiting_->wait_entered(held_in_all));

    RawConnection client(port());  // first in the backlog
    Connections behind;
    for (int i = 0; i < behind_count; ++i) {
      behind.push_back(std::make_unique<RawConnection>(port()));
    }
    client.send(request.substr(0, first));
    ASSERT_TRUE(client.wait_until_received());
    held.front().reset();  // its client leaves: the client is accepted in its place
    std::this_thread::sleep_for(5ms);
    client.send(request.substr(first));
    const auto answer = client.read_response();
    EXPECT_TRUE(answer.has_value()) << "closed before any answer";
    if (answer) {
      EXPECT_EQ(answer->status, 200);
    }
    waiting_->release();
    ASSERT_TRUE(waiting_->wait_all_left());
  }
}

TEST_F(ConnectionLimitsTest, AtTheLimitConnectionsWaitAndTheIdlestMakesRoom) {
  mcp::AgentEndpointOptions options;
  options.max_connections = 4;
  options.max_kept_alive = 4;
  options.max_streams = 2;
  start(options);
  const auto session = open_session();

  // Four connections with calls running: a fifth waits, and is served once one of them ends.
  Connections busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawConnection>(port()));
    busy.back()->send(call_request(session, i, "wait"));
  }
  ASSERT_TRUE(waiting_->wait_entered(4));
  RawConnection waiting(port());
  waiting.send(other_path());
  EXPECT_EQ(waiting.read_bytes(1, 200ms), "");
  waiting_->release();
  auto late = waiting.read_response();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 404);
  for (auto& connection : busy) ASSERT_TRUE(connection->read_response().has_value());

  // Four kept-alive connections between requests: a newcomer closes the one idle longest.
  waiting.send(other_path());  // a request on the fifth makes it the most recently idle
  ASSERT_TRUE(waiting.read_response().has_value());
  RawConnection newcomer(port());
  newcomer.send(other_path());
  auto served = newcomer.read_response();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 404);
  // One made room for the fifth, one for the newcomer.
  int closed = 0;
  for (auto& connection : busy) closed += connection->closed_by_server(100ms) ? 1 : 0;
  EXPECT_EQ(closed, 2);
  waiting.send(other_path());
  EXPECT_TRUE(waiting.read_response().has_value()) << "the most recently idle one was closed";

  // Event streams do not count toward the connections; they have their own cap.
  Connections streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port()));
    streams.back()->send(stream_request(session));
    ASSERT_FALSE(streams.back()->read_bytes(10, 5s).empty());
  }
  RawConnection third(port());
  third.send(stream_request(session));
  auto refused = third.read_response();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "Conflict: too many open event streams");
  EXPECT_EQ(ping_status(session), 200);
}

// The connection chosen to make room already holds its client's next request when the endpoint
// comes to close it: that request is served, and another connection makes the room.
TEST_F(ConnectionLimitsTest, AnIdleConnectionWhoseNextRequestHasArrivedIsServedNotClosed) {
  struct {
    std::mutex mutex;
    RawConnection* target = nullptr;  // its next request goes out when it is chosen
    std::string next_request;
    bool sent = false;
  } hook;
  hook.next_request = other_path();
  mcp::AgentEndpointOptions options;
  options.max_connections = 2;
  options.max_kept_alive = 2;
  options.on_room_choice = [&hook](std::uint16_t client_port) {
    std::lock_guard lock(hook.mutex);
    if (hook.sent || !hook.target || hook.target->local_port() != client_port) return;
    hook.target->send(hook.next_request);
    hook.sent = hook.target->wait_until_received();
  };
  start(options);
  RawConnection first(port());
  RawConnection second(port());
  for (auto* connection : {&first, &second}) {
    connection->send(other_path());
    ASSERT_TRUE(connection->read_response().has_value());
  }
  {
    std::lock_guard lock(hook.mutex);
    hook.target = &first;  // idle longest: the first chosen
  }

  RawConnection newcomer(port());  // waits until an idle one passes its grace
  newcomer.send(other_path());
  auto served = first.read_response();
  ASSERT_TRUE(served.has_value()) << "closed with its next request in its socket";
  EXPECT_EQ(served->status, 404);
  auto late = newcomer.read_response();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, 404);
  std::lock_guard lock(hook.mutex);
  EXPECT_TRUE(hook.sent);
}

TEST_F(ConnectionLimitsTest, PastTheKeptAliveCountAnAnswerClosesItsConnection) {
  mcp::AgentEndpointOptions options;
  options.max_connections = 4;
  options.max_kept_alive = 2;
  start(options);
  // A connection that has not shown the token does not count.
  RawConnection silent(port());
  // Each connection comes while the earlier ones stay open: the third is one too many to keep.
  Connections open;
  std::vector<std::optional<std::string>> connection_headers;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawConnection>(port()));
    open.back()->send(other_path());
    const auto answer = open.back()->read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 404);
    connection_headers.push_back(answer->header("connection"));
  }
  EXPECT_NE(connection_headers[0], "close");
  EXPECT_NE(connection_headers[1], "close");
  EXPECT_EQ(connection_headers[2], "close");
  EXPECT_TRUE(open[2]->closed_by_server(5s));
  EXPECT_FALSE(open[0]->closed_by_server(100ms));
}

TEST_F(ConnectionLimitsTest, SessionCapEndsTheIdlestFreeSessionOrRefuses) {
  mcp::AgentEndpointOptions options;
  options.max_sessions = 3;
  start(options);
  const auto streaming = open_session();
  clock_->advance(1s);
  const auto calling = open_session();
  clock_->advance(1s);
  const auto idle = open_session();
  clock_->advance(1s);
  RawConnection stream(port());
  stream.send(stream_request(streaming));
  ASSERT_FALSE(stream.read_bytes(10, 5s).empty());
  RawConnection waiting(port());
  waiting.send(call_request(calling, 1, "wait"));
  ASSERT_TRUE(waiting_->wait_entered(1));

  // The oldest two are busy: the idle one makes room.
  const auto fourth = open_session();
  EXPECT_EQ(ping_status(idle), 404);
  EXPECT_EQ(ping_status(fourth), 200);
  EXPECT_EQ(ping_status(streaming), 200);

  // With every session busy, a new one is refused.
  RawConnection fourth_stream(port());
  fourth_stream.send(stream_request(fourth));
  ASSERT_FALSE(fourth_stream.read_bytes(10, 5s).empty());
  auto refused = post(jsonrpc_request(1, "initialize", initialize_params()), std::nullopt);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service Unavailable: too many sessions");
  EXPECT_FALSE(refused.header("mcp-session-id").has_value());
  EXPECT_EQ(ping_status(streaming), 200);
  EXPECT_EQ(ping_status(fourth), 200);

  waiting_->release();
  ASSERT_TRUE(waiting.read_response().has_value());
}

}  // namespace
}  // namespace brim::testing
