// The shipped agent bridge script (Node.js) against the command runner's agent endpoint: a whole
// MCP session through its standard input and output, the program restarted underneath it, an
// idle session renewed, and the program not running; then against an endpoint of our own with
// faults: few sockets after a burst, a failed renewal tried again, a call that may have run never
// sent twice, and a prompt end while an answer is held back.
#include "commands/bridge_fixture.h"

namespace brim::testing {
namespace {

// The answer a request gets while nothing serves.
json not_running(const json& id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"error", {{"code", -32000}, {"message", "Brimvellion is not running"}}}};
}

TEST_F(BridgeScript, RelaysAWholeSessionAndEndsItAtTheEndOfInput) {
  auto runner = start_endpoint(home_.path());
  BridgeProcess bridge(*node_, home_.path());

  const json init = bridge.request(1, "initialize", kInitializeParams);
  EXPECT_EQ(init.at("id"), 1);
  EXPECT_EQ(init.at("result").at("protocolVersion"), "2025-06-18") << init;
  EXPECT_TRUE(init.at("result").contains("serverInfo")) << init;
  // A notification is answered with nothing: the next line is the next request's answer.
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  const json ping = bridge.request("p", "ping");
  EXPECT_EQ(ping, (json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}));
  const json tools = bridge.request(2, "tools/list");
  EXPECT_EQ(tools.at("id"), 2);
  EXPECT_TRUE(tools.at("result").at("tools").is_array()) << tools;
  // The endpoint's own errors come through as they are.
  const json unknown = bridge.request(3, "no/such/method");
  EXPECT_EQ(unknown.at("error").at("code"), -32601) << unknown;

  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  EXPECT_EQ(bridge.stderr_text(), "");
  // The token went nowhere but to the endpoint.
  EXPECT_EQ(bridge.stderr_text().find(connection_file(home_.path()).at("token").get<std::string>()),
            std::string::npos);
  EXPECT_EQ(runner->finish().exit_code, 0);
}

TEST_F(BridgeScript, FollowsTheProgramWhenItIsStartedAgain) {
  auto first = start_endpoint(home_.path());
  const json first_file = connection_file(home_.path());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(bridge.request(2, "ping").at("result"), json::object());

  // A new launch: another process, port and token under the same home.
  EXPECT_EQ(first->finish().exit_code, 0);
  auto second = start_endpoint(home_.path());
  const json second_file = connection_file(home_.path());
  EXPECT_NE(second_file.at("pid"), first_file.at("pid"));
  EXPECT_NE(second_file.at("token"), first_file.at("token"));

  // The bridge reads the new file, opens a session there and answers as before.
  EXPECT_EQ(bridge.request(3, "ping"),
            (json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::object()}}));
  EXPECT_TRUE(bridge.request(4, "tools/list").at("result").at("tools").is_array());
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, RenewsASessionThatExpiredWhileIdle) {
  auto runner = start_endpoint(home_.path(), {"--mcp-idle-seconds", "1"});
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(bridge.request(2, "ping").at("result"), json::object());

  // Well past the idle limit: the endpoint has forgotten the session.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(bridge.request(3, "ping"),
            (json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", json::object()}}));
  EXPECT_EQ(bridge.request(4, "ping").at("result"), json::object());
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, AnswersThatTheProgramIsNotRunning) {
  {
    // Never started: there is no connection file.
    BridgeProcess bridge(*node_, home_.path());
    EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams), not_running(1));
    // Notifications are dropped: the next line answers the next request.
    bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    EXPECT_EQ(bridge.request("t", "tools/list"), not_running("t"));
    EXPECT_EQ(bridge.end_input_and_wait(), 0);
  }
  // Started, then gone while the bridge holds a session.
  auto runner = start_endpoint(home_.path());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  EXPECT_EQ(runner->finish().exit_code, 0);
  EXPECT_EQ(bridge.request(2, "ping"), not_running(2));
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}});
  EXPECT_EQ(bridge.read(std::chrono::milliseconds(300)), nullptr);
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

// A listener on 127.0.0.1 that only counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  int port() const { return port_; }
  // Accepts (and closes) what is waiting; answers how many there were.
  int accepted() {
    int count = 0;
    while (true) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return count;
      ::close(conn);
      ++count;
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(BridgeScript, SendsTheTokenOnlyToTheLoopbackEndpointOfALiveProgram) {
  CountingListener listener;
  const int port = listener.port();
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    std::string name;
    std::string url;
    int pid;
    int connections;
  };
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const std::vector<Case> cases = {
      // The control: the file names this listener, and the bridge goes there.
      {"the endpoint", endpoint, static_cast<int>(::getpid()), 1},
      {"another host name", "http://localhost:" + std::to_string(port) + "/mcp", ::getpid(), 0},
      {"another path", endpoint + "/x", ::getpid(), 0},
      {"another scheme", "https://127.0.0.1:" + std::to_string(port) + "/mcp", ::getpid(), 0},
      {"another port in the url", "http://127.0.0.1:" + std::to_string(port + 1) + "/mcp",
       ::getpid(), 0},
      {"a program that has ended", endpoint, static_cast<int>(gone), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home_ / ".local/share/com.brimvellion.desktop/mcp-connection.json",
               json{{"url", c.url},
                    {"token", "0b6f7c3e-9d1a-4f5e-8a2b-3c4d5e6f7a8b"},
                    {"port", port},
                    {"launchId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                    {"pid", c.pid},
                    {"startedAt", "2026-01-01T00:00:00.000Z"}}
                   .dump(2));
    BridgeProcess bridge(*node_, home_.path());
    // The listener never answers: it closes what it accepts.
    std::atomic<bool> answered{false};
    std::atomic<int> seen{0};
    std::thread closer([&] {
      while (!answered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen += listener.accepted();
      }
    });
    const json answer = bridge.request(1, "initialize", kInitializeParams);
    answered = true;
    closer.join();
    seen += listener.accepted();
    EXPECT_EQ(seen > 0 ? 1 : 0, c.connections) << seen << " connections";
    // "Not running" only when no live endpoint is named; one that drops the connection runs.
    if (c.connections == 0) {
      EXPECT_EQ(answer, not_running(1));
    } else {
      // ECONNRESET, or EPIPE when the close came before the request was written.
      EXPECT_EQ(answer.at("error").at("code"), -32603) << answer;
      EXPECT_TRUE(answer.at("error").at("message").get<std::string>().starts_with(
          "Brimvellion did not answer (E"))
          << answer;
    }
    EXPECT_EQ(bridge.end_input_and_wait(), 0);
  }
}

TEST_F(BridgeScript, SendsWhatTheTransportAsksAndDeletesItsSessionAtTheEnd) {
  RecordingEndpoint endpoint;
  const std::string token = "0b6f7c3e-9d1a-4f5e-8a2b-3c4d5e6f7a8b";
  write_file(home_ / ".local/share/com.brimvellion.desktop/mcp-connection.json",
             json{{"url", "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/mcp"},
                  {"token", token},
                  {"port", endpoint.port()},
                  {"launchId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                  {"pid", ::getpid()},
                  {"startedAt", "2026-01-01T00:00:00.000Z"}}
                 .dump(2));
  BridgeProcess bridge(*node_, home_.path());
  // A pretty-printed answer comes out as one line.
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams),
            (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", "2025-06-18"}}}}));
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  // An event stream's message is relayed; the 202 before it wrote nothing.
  EXPECT_EQ(bridge.request(2, "tools/list"),
            (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", json::array()}}}}));
  // An id beyond a double's exact integers comes back as it went.
  const std::uint64_t big_id = 9007199254740993u;
  EXPECT_EQ(bridge.request(big_id, "tools/list").at("id").get<std::uint64_t>(), big_id);

  // The endpoint holds the DELETE: the bridge gives up on it and ends by itself.
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  endpoint.release();

  const auto seen = endpoint.seen();
  std::vector<std::string> methods;
  for (const auto& request : seen) methods.push_back(request.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "POST", "POST", "POST", "DELETE"}));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].authorization, "Bearer " + token);
    if (seen[i].method == "POST") {
      EXPECT_EQ(seen[i].accept, "application/json, text/event-stream");
    }
    // The session and its version from the initialize's answer, on everything after it.
    EXPECT_EQ(seen[i].session, i == 0 ? "" : "s-1");
    EXPECT_EQ(seen[i].version, i == 0 ? "" : "2025-06-18");
  }
  EXPECT_EQ(json::parse(seen[0].body).at("params"), kInitializeParams);
  EXPECT_EQ(bridge.stderr_text(), "");
}

TEST_F(BridgeScript, HoldsFewSocketsAfterABurstOfCalls) {
  // Each call takes a while, so that the hundred overlap.
  RecordingEndpoint endpoint({.call_delay = std::chrono::milliseconds(20)});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) bridge.send(tool_call(1000 + i));
  std::set<int> ids;
  for (int i = 0; i < kCalls; ++i) {
    const json answer = bridge.read();
    ASSERT_TRUE(answer.is_object()) << "answer " << i << " did not come";
    EXPECT_EQ(answer, answered(answer.at("id")));
    ids.insert(answer.at("id").get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));

  // The endpoint closed no connection, so every connection it saw is one the bridge opened and
  // kept: at most eight for the calls, whatever the burst, and two more for everything else.
  std::set<int> connections, call_connections;
  for (const auto& request : endpoint.seen()) connections.insert(request.remote_port);
  for (const auto& call : endpoint.seen_posts("tools/call")) {
    call_connections.insert(call.remote_port);
  }
  EXPECT_LE(call_connections.size(), 8u);
  EXPECT_LE(connections.size(), 10u);
  EXPECT_EQ(endpoint.seen_posts("tools/call").size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, ARenewalThatFailedIsTriedAgainWithTheNextRequest) {
  auto endpoint =
      std::make_unique<RecordingEndpoint>(RecordingEndpoint::Options{.checks_sessions = true});
  const int port = endpoint->port();
  write_connection_file(home_.path(), port);
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(bridge.request(2, "tools/list"), answered(2));

  // The session expires while the endpoint refuses connections (as at its connection limit);
  // the program named in the file runs all the while.
  endpoint.reset();
  EXPECT_EQ(bridge.request(3, "tools/list"),
            (json{{"jsonrpc", "2.0"},
                  {"id", 3},
                  {"error",
                   {{"code", -32603}, {"message", "Brimvellion did not answer (ECONNREFUSED)"}}}}));
  // A call that never got through says no more than that.
  bridge.send(tool_call(31));
  EXPECT_EQ(bridge.read(),
            (json{{"jsonrpc", "2.0"},
                  {"id", 31},
                  {"error",
                   {{"code", -32603}, {"message", "Brimvellion did not answer (ECONNREFUSED)"}}}}));

  // Free again, on the same port, without the old session: the next request opens a session
  // first and goes into it.
  endpoint = std::make_unique<RecordingEndpoint>(
      RecordingEndpoint::Options{.checks_sessions = true, .port = port});
  EXPECT_EQ(bridge.request(4, "tools/list"), answered(4));
  EXPECT_EQ(bridge.request(5, "tools/list"), answered(5));

  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  // The one initialize carried the agent's parameters; everything after it went into the session
  // it opened (the new endpoint numbers its sessions from 1 again).
  const auto seen = endpoint->seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(json::parse(seen[0].body).at("method"), "initialize");
  EXPECT_EQ(json::parse(seen[0].body).at("params"), kInitializeParams);
  EXPECT_EQ(endpoint->seen_posts("initialize").size(), 1u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].session, "s-1") << seen[i].body;
}

TEST_F(BridgeScript, AToolCallThatMayHaveRunIsNotSentAgain) {
  RecordingEndpoint endpoint({.tools_call = RecordingEndpoint::ToolsCall::kReset});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // The endpoint read the call and then dropped the connection: it may have run.
  bridge.send(tool_call(2));
  EXPECT_EQ(bridge.read(),
            (json{{"jsonrpc", "2.0"},
                  {"id", 2},
                  {"error",
                   {{"code", -32603},
                    {"message",
                     "Brimvellion did not answer (ECONNRESET); the call may have run, so it was "
                     "not sent again"}}}}));
  EXPECT_EQ(endpoint.seen_posts("tools/call").size(), 1u);
  // The session still serves what follows.
  EXPECT_EQ(bridge.request(3, "tools/list"), answered(3));
  EXPECT_EQ(endpoint.seen_posts("initialize").size(), 1u);
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, AToolCallTurnedAwayUnrunIsSentAgainInANewSession) {
  RecordingEndpoint endpoint({.checks_sessions = true});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // 404 for a forgotten session comes before any work: the call goes once more, in "s-2".
  endpoint.forget_sessions();
  bridge.send(tool_call(2));
  EXPECT_EQ(bridge.read(), answered(2));
  const auto calls = endpoint.seen_posts("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].session, "s-1");
  EXPECT_EQ(calls[1].session, "s-2");
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
}

TEST_F(BridgeScript, EndsSoonAfterItsInputClosesWhileACallIsHeld) {
  RecordingEndpoint endpoint({.tools_call = RecordingEndpoint::ToolsCall::kHold});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send(tool_call(2));
  for (int i = 0; i < 1000 && endpoint.seen_posts("tools/call").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(endpoint.seen_posts("tools/call").size(), 1u);
  // The endpoint holds the call (and the DELETE) far longer than the bridge waits for either.
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  std::vector<std::string> methods;
  for (const auto& request : endpoint.seen()) methods.push_back(request.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"POST", "POST", "DELETE"}));
}

}  // namespace
}  // namespace brim::testing
