// The shipped agent bridge's sockets to the endpoint: calls on keep-alive sockets that have been
// idle for a while, sent just as a local process without the token crowds the endpoint's
// connections, new sockets opened behind such a crowd that fills the listen backlog, and a ping
// that must not wait behind tool calls a slow service holds.
#include "commands/bridge_fixture.h"
#include "mcp_endpoint/transport/agent_endpoint.h"
#include "support/tokenless_crowd.h"
#include "support/user_wait.h"

namespace brim::testing {
namespace {

using namespace std::chrono_literals;

// A local process without the token: `count` connections to 127.0.0.1:`port` that send nothing,
// closed when it goes.
class SilentConnections {
 public:
  SilentConnections(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Made at once on the loopback: past the endpoint's limit it waits in the listen backlog.
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      sockets_.push_back(fd);
    }
  }
  ~SilentConnections() {
    for (int fd : sockets_) ::close(fd);
  }

 private:
  std::vector<int> sockets_;
};

json list_projects_call(int id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", "list_projects"}, {"arguments", json::object()}}}};
}

// The crowd fills the endpoint's connections and a few more wait. The endpoint makes room for
// them by closing the connections that have not shown the token, never the bridge's sockets idle
// past its grace while their next calls are on the way.
TEST_F(BridgeScript, CallsOnIdleSocketsAreAnsweredWhileAProcessWithoutTheTokenCrowdsIn) {
  auto runner = start_endpoint(home_.path());
  const int port = connection_file(home_.path()).at("port").get<int>();
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // Eight calls sent together; answers how many got a tool result (any other answer is shown).
  int next_id = 100;
  const auto eight_calls = [&] {
    std::vector<json> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(list_projects_call(next_id++));
    bridge.send_all(calls);
    int answered = 0;
    for (int i = 0; i < 8; ++i) {
      const json answer = bridge.read(10s);
      if (!answer.is_object()) break;  // the bridge holds the rest back
      const bool result = answer.contains("result") && !answer["result"].value("isError", true);
      EXPECT_TRUE(result) << answer;
      answered += result ? 1 : 0;
    }
    return answered;
  };
  // The first eight open the bridge's eight sockets for tool calls.
  ASSERT_EQ(eight_calls(), 8);

  const int crowd_size = static_cast<int>(mcp::kDefaultMaxConnections) + 6;
  int answered = 0;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(2300ms);  // past the endpoint's 2 s grace for idle connections
    SilentConnections crowd(port, crowd_size);
    const int this_round = eight_calls();
    answered += this_round;
    if (this_round < 8) break;
  }
  EXPECT_EQ(answered, 120);
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  EXPECT_EQ(runner->finish().exit_code, 0);
}

// A process without the token holds every connection the endpoint has and keeps 2,000 more waiting
// in its backlog, each replaced as soon as it is closed. A bridge started then answers its
// initialize and two tools/list sent at once (the second needs a socket of its own) within 5 s.
TEST_F(BridgeScript, ABridgeStartedBehindACrowdWithoutTheTokenAnswersWithinFiveSeconds) {
  auto runner = start_endpoint(home_.path());
  const int port = connection_file(home_.path()).at("port").get<int>();
  const int held = static_cast<int>(mcp::kDefaultMaxConnections);
  TokenlessCrowd crowd(static_cast<std::uint16_t>(port), held + crowd_that_fits(2000, held));

  const auto deadline = std::chrono::steady_clock::now() + user_wait(5s);
  const auto left = [&] {
    return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
  };
  BridgeProcess bridge(*node_, home_.path());
  bridge.send(
      {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", kInitializeParams}});
  const json initialized = bridge.read(left());
  ASSERT_TRUE(initialized.is_object()) << "initialize was not answered within 5 s";
  EXPECT_TRUE(initialized.contains("result")) << initialized;
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  bridge.send_all({{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}},
                   {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}}});
  std::set<int> listed;
  for (int i = 0; i < 2; ++i) {
    const json answer = bridge.read(left());
    ASSERT_TRUE(answer.is_object()) << "a tools/list was not answered within 5 s";
    EXPECT_FALSE(answer.at("result").at("tools").empty()) << answer;
    listed.insert(answer.at("id").get<int>());
  }
  EXPECT_EQ(listed, (std::set<int>{2, 3}));
  EXPECT_EQ(bridge.end_input_and_wait(), 0);
  EXPECT_EQ(runner->finish().exit_code, 0);
}

// Tool calls held by a slow service take at most eight sockets; a ping and a tools/list go through
// sockets of their own and are answered at once.
TEST_F(BridgeScript, APingIsAnsweredWhileEightToolCallsAreHeld) {
  RecordingEndpoint endpoint({.tools_call = RecordingEndpoint::ToolsCall::kHold});
  write_connection_file(home_.path(), endpoint.port());
  BridgeProcess bridge(*node_, home_.path());
  EXPECT_EQ(bridge.request(1, "initialize", kInitializeParams).at("id"), 1);
  bridge.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  // A ninth call waits in the bridge for one of the eight.
  std::vector<json> calls;
  for (int i = 0; i < 9; ++i) calls.push_back(tool_call(100 + i));
  bridge.send_all(calls);
  for (int i = 0; i < 1000 && endpoint.seen_posts("tools/call").size() < 8; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(endpoint.seen_posts("tools/call").size(), 8u);

  bridge.send({{"jsonrpc", "2.0"}, {"id", "p"}, {"method", "ping"}});
  EXPECT_EQ(bridge.read(1s), answered("p")) << "the ping waited behind the calls";
  bridge.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  EXPECT_EQ(bridge.read(1s), answered(2));
  EXPECT_EQ(endpoint.seen_posts("tools/call").size(), 8u);

  endpoint.release();
  std::set<int> ids;
  for (int i = 0; i < 9; ++i) {
    const json answer = bridge.read();
    ASSERT_TRUE(answer.is_object()) << "answer " << i << " did not come";
    EXPECT_EQ(answer, answered(answer.at("id")));
    ids.insert(answer.at("id").get<int>());
  }
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(bridge.end_input_and_wait(), 0);

  // The recording endpoint closes no connection: every one it saw the bridge opened and kept.
  std::set<int> connections;
  for (const auto& request : endpoint.seen()) connections.insert(request.remote_port);
  EXPECT_LE(connections.size(), 10u);
}

}  // namespace
}  // namespace brim::testing
