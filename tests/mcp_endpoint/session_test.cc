// Sessions over HTTP: initialize and version negotiation, the method table, tool calls on the
// worker pool, the limits, the event stream and idle expiry on the clock.
#include <atomic>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brimvellion_version.h"
#include "mcp_endpoint/endpoint_fixture.h"
#include "mcp_endpoint/protocol.h"
#include "mcp_endpoint/session_server.h"

namespace brim::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Helpers for the session tests. Requests go over real HTTP with the fixture's bearer token.
class SessionTest : public EndpointTest {
 protected:
  // Each call also checks the HTTP status, 200, and the JSON content type. So every row of the
  // method table covers the transport as well as the JSON-RPC answer.
  json call(const std::string& session, const json& id, const std::string& method,
            const json& params = nullptr) {
    auto response = post(jsonrpc_request(id, method, params), session);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.header("content-type"), "application/json");
    return response.json();
  }

  // Event streams are opened on a RawConnection with this raw GET, because their response does not
  // end on its own and has to be read piece by piece.
  std::string get_stream_request(const std::string& session) {
    return http_request("GET", "/mcp",
                        {{"Host", "localhost"},
                         {"Authorization", "Bearer " + token()},
                         {"Accept", "text/event-stream"},
                         {"Mcp-Session-Id", session}});
  }

  // As the tests below show, 200 means the session is live and 404 means it has been deleted or
  // has expired.
  int ping_status(const std::string& session) {
    return post(jsonrpc_request(1, "ping"), session).status;
  }
};

TEST_F(SessionTest, InitializeAnswersInOrderAndNegotiatesTheVersion) {
  start();
  // No Mcp-Session-Id header is sent: initialize is the one request that opens a session.
  auto response = post(jsonrpc_request("init", "initialize", initialize_params("2025-06-18")),
                       std::nullopt);
  ASSERT_EQ(response.status, 200);
  const auto session = response.header("mcp-session-id");
  ASSERT_TRUE(session.has_value());
  // The session id is checked only by its length, 36 characters.
  EXPECT_EQ(session->size(), 36u);
  // Member order on the wire, with the one server name and version of the program.
  EXPECT_EQ(response.body,
            fmt::format(R"({{"jsonrpc":"2.0","id":"init","result":{{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{{"tools":{{}}}},"serverInfo":{{"name":"brimvellion",)"
                        R"("version":"{}"}},"instructions":"{}"}}}})",
                        kBrimvellionVersion, mcp::kServerInstructions));
  // The instructions are checked by content in the body above and by their length, 276, here.
  EXPECT_EQ(mcp::kServerInstructions.size(), 276u);

  struct Case {
    json requested;
    std::string answered;
  };
  // Supported versions are echoed back. An unknown version, an empty string or a value with a
  // trailing newline gets 2025-11-25. So "2026-07-28\n" is not trimmed to the supported
  // 2026-07-28.
  const std::vector<Case> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"2024-10-07", "2025-11-25"},
      {"", "2025-11-25"},           {"2025-11-25 ", "2025-11-25"}, {"2026-07-28\n", "2025-11-25"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.requested.dump());
    auto answer = post(jsonrpc_request(2, "initialize", initialize_params(row.requested)),
                       std::nullopt);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json()["result"]["protocolVersion"], row.answered);
    // Each initialize opens a new session with an id different from the first.
    EXPECT_NE(answer.header("mcp-session-id"), session);
  }

  // Malformed initialize params open no session.
  auto bad = post(jsonrpc_request(3, "initialize", {{"protocolVersion", "2025-06-18"}}),
                  std::nullopt);
  // Params holding only protocolVersion are refused as -32601, with the method name as the
  // message. The HTTP status is still 200, and no session id is returned.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.json()["error"], json({{"code", -32601}, {"message", "initialize"}}));
  EXPECT_FALSE(bad.header("mcp-session-id").has_value());

  // Only initialize may come without a session; notifications and responses are accepted.
  EXPECT_EQ(post(jsonrpc_request(4, "tools/list"), std::nullopt).body,
            "Bad Request: Session ID is required");
  // Messages that need no answer, a notification or a client's response carrying a result, are
  // taken with 202 and an empty body.
  auto notice = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", *session);
  EXPECT_EQ(notice.status, 202);
  EXPECT_EQ(notice.body, "");
  auto reply = post(R"({"jsonrpc":"2.0","id":5,"result":{}})", *session);
  EXPECT_EQ(reply.status, 202);
}

TEST_F(SessionTest, MethodTable) {
  start();
  const auto session = open_session();
  struct Case {
    const char* name;
    std::string method;
    json params;
    json answer;  // {"result": ...} or {"error": ...}
  };
  auto error = [](int code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
  };
  auto result = [](json value) { return json{{"result", std::move(value)}}; };
  // The endpoint fixture registers two test tools, echo and wait, and tools/list returns them in
  // that order.
  const json tools = {{{"name", "echo"},
                       {"description", "test tool echo"},
                       {"inputSchema", {{"type", "object"}}}},
                      {{"name", "wait"},
                       {"description", "test tool wait"},
                       {"inputSchema", {{"type", "object"}}}}};
  // Unsupported methods and malformed params answer -32601 with the method name as message. An
  // unknown tool, matched case-sensitively ("Echo"), gives -32602. A task on a known tool gives
  // -32602, on an unknown tool -32603. Null arguments and a null task count as absent, so echo
  // answers "absent".
  const std::vector<Case> cases = {
      {"ping", "ping", nullptr, result(json::object())},
      {"tools/list", "tools/list", nullptr, result({{"tools", tools}})},
      {"tools/list ignores its cursor", "tools/list", {{"cursor", "abc"}}, result({{"tools", tools}})},
      {"resources/list", "resources/list", nullptr, result({{"resources", json::array()}})},
      {"resources/templates/list", "resources/templates/list", nullptr,
       result({{"resourceTemplates", json::array()}})},
      {"prompts/list", "prompts/list", nullptr, result({{"prompts", json::array()}})},
      {"completion/complete", "completion/complete",
       {{"ref", {{"type", "ref/prompt"}, {"name", "x"}}}, {"argument", {{"name", "a"}, {"value", ""}}}},
       result({{"completion", {{"values", json::array()}}}})},
      {"prompts/get", "prompts/get", {{"name", "x"}}, error(-32601, "prompts/get")},
      {"resources/read", "resources/read", {{"uri", "x"}}, error(-32601, "resources/read")},
      {"logging/setLevel", "logging/setLevel", {{"level", "info"}}, error(-32601, "logging/setLevel")},
      {"tasks/list", "tasks/list", nullptr, error(-32601, "tasks/list")},
      {"unknown method", "foo/bar", nullptr, error(-32601, "foo/bar")},
      {"params that are no object", "ping", json::array({1}), error(-32601, "ping")},
      {"tools/call without params", "tools/call", nullptr, error(-32601, "tools/call")},
      {"tools/call without name", "tools/call", {{"arguments", json::object()}},
       error(-32601, "tools/call")},
      {"tools/call with arguments that are no object", "tools/call",
       {{"name", "echo"}, {"arguments", json::array()}}, error(-32601, "tools/call")},
      {"tools/call of an unknown tool", "tools/call", {{"name", "Echo"}},
       error(-32602, "tool not found")},
      {"tools/call of a tool as a task", "tools/call",
       {{"name", "wait"}, {"task", {{"ttl", 1000}}}},
       error(-32602, "Tool does not support task-based invocation")},
      {"tools/call of an unknown tool as a task", "tools/call",
       {{"name", "nothing"}, {"task", json::object()}}, error(-32603, "Task processing not implemented")},
      {"tools/call with arguments", "tools/call", {{"name", "echo"}, {"arguments", {{"a", 1}}}},
       result({{"content", {{{"type", "text"}, {"text", R"({"a":1})"}}}}, {"isError", false}})},
      {"tools/call with null arguments and task", "tools/call",
       {{"name", "echo"}, {"arguments", nullptr}, {"task", nullptr}},
       result({{"content", {{{"type", "text"}, {"text", "absent"}}}}, {"isError", false}})},
  };
  // Ids start at 10 and rise by one per row. Each answer is compared whole, with jsonrpc and id
  // merged in by update from the row's result or error member.
  int id = 10;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto answer = call(session, id, row.method, row.params);
    json expected = {{"jsonrpc", "2.0"}, {"id", id}};
    expected.update(row.answer);
    EXPECT_EQ(answer, expected);
    ++id;
  }
  // The "wait" tool never ran as a task.
  EXPECT_EQ(waiting_->entered, 0);
}

TEST_F(SessionTest, ToolCallsRunOffTheNetworkThread) {
  start();
  const auto session = open_session();
  // A call that blocks in its tool holds up neither other sessions nor the same session.
  RawConnection waiting(port());
  // A raw connection lets the test send the call and read the answer later, while the tool is
  // still blocked.
  waiting.send(http_request("POST", "/mcp", mcp_post_headers(token(), session),
                            jsonrpc_request(1, "tools/call", {{"name", "wait"}})));
  // Returns true once the wait tool has been entered. It then stays blocked until release().
  ASSERT_TRUE(waiting_->wait_entered(1));
  // While the tool blocks, a ping on the same session and one on a new session are both answered.
  EXPECT_EQ(ping_status(session), 200);
  EXPECT_EQ(ping_status(open_session()), 200);

  waiting_->release();
  auto answer = waiting.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json()["result"]["content"][0]["text"], "released");
}

TEST_F(SessionTest, EventStreamPrimesKeepsAliveAndEndsWithTheSession) {
  start();
  const auto session = open_session();
  RawConnection stream(port());
  stream.send(get_stream_request(session));
  // Its connection ends with the stream, and the head says so: a client that took the connection
  // for its next request once the stream ended would have that request fail under it.
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";
  // 0x19 is 25, the byte count of "id: 0\nretry: 3000\ndata:\n\n" (6 + 12 + 6 + 1) in the first
  // chunk of the stream.
  const std::string priming = "19\r\nid: 0\nretry: 3000\ndata:\n\n\r\n";
  EXPECT_EQ(stream.read_bytes(head.size() + priming.size(), 10s), head + priming);
  // 0xe is 14, the length of ": keep-alive\n\n": a comment line that keeps the stream busy.
  const std::string keep_alive = "e\r\n: keep-alive\n\n\r\n";
  EXPECT_EQ(stream.read_bytes(keep_alive.size(), 10s), keep_alive);

  // Four streams per session: the fifth is refused.
  std::vector<std::unique_ptr<RawConnection>> more;
  // Together with the first stream, these make four open streams on one session, and all four are
  // accepted.
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<RawConnection>(port()));
    more.back()->send(get_stream_request(session));
    EXPECT_EQ(more.back()->read_bytes(head.size(), 10s), head);
  }
  RawConnection fifth(port());
  fifth.send(get_stream_request(session));
  auto refused = fifth.read_response();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "Conflict: this session has too many open event streams");

  // DELETE ends the session and its streams (their last chunk, then the end of the connection).
  RawConnection end(port());
  end.send(http_request("DELETE", "/mcp",
                        {{"Host", "127.0.0.1"},
                         {"Authorization", "Bearer " + token()},
                         {"Mcp-Session-Id", session}}));
  auto ended = end.read_response();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 200);
  EXPECT_EQ(ended->body, "");
  const auto rest = stream.read_until_closed();
  ASSERT_TRUE(rest.has_value());
  // The stream ends with the zero-length chunk that closes a chunked body, and then the connection
  // closes.
  EXPECT_TRUE(rest->ends_with("0\r\n\r\n")) << *rest;
  EXPECT_EQ(ping_status(session), 404);
}

TEST_F(SessionTest, IdleSessionsExpireOnTheClock) {
  start();
  const auto idle = open_session();
  const auto busy = open_session();
  RawConnection stream(port());
  stream.send(get_stream_request(idle));
  // Reading the first bytes shows the stream is open before time moves. An open stream alone does
  // not keep the session alive: it still expires below.
  ASSERT_FALSE(stream.read_bytes(10, 10s).empty());

  // A call in flight keeps its session, however long it takes.
  RawConnection waiting(port());
  waiting.send(http_request("POST", "/mcp", mcp_post_headers(token(), busy),
                            jsonrpc_request(1, "tools/call", {{"name", "wait"}})));
  ASSERT_TRUE(waiting_->wait_entered(1));

  // Each ping restarts the idle time. After 299 s and 299 s the session lives; after 301 s it is
  // gone and its stream is closed. The busy session outlasts all 899 s while its call is in
  // flight.
  clock_->advance(299s);
  EXPECT_EQ(ping_status(idle), 200);  // restarts its time
  clock_->advance(299s);
  EXPECT_EQ(ping_status(idle), 200);
  clock_->advance(301s);
  EXPECT_EQ(ping_status(idle), 404);
  EXPECT_TRUE(stream.closed_by_server());

  // The busy session's time starts when its answer is sent.
  waiting_->release();
  ASSERT_TRUE(waiting.read_response().has_value());
  // Timed from when its answer is sent: 299 s later the session lives and the ping restarts its
  // time. Exactly 300 s later it has expired, so expiry comes at 300 s or more.
  clock_->advance(299s);
  EXPECT_EQ(ping_status(busy), 200);
  clock_->advance(300s);
  EXPECT_EQ(ping_status(busy), 404);
  clock_->advance(1s);
  EXPECT_EQ(ping_status(busy), 404);
}

TEST_F(SessionTest, StopWaitsForCallsInFlightAndEndsStreams) {
  start();
  const auto session = open_session();
  RawConnection stream(port());
  stream.send(get_stream_request(session));
  ASSERT_FALSE(stream.read_bytes(10, 10s).empty());
  RawConnection waiting(port());
  waiting.send(http_request("POST", "/mcp", mcp_post_headers(token(), session),
                            jsonrpc_request(1, "tools/call", {{"name", "wait"}})));
  ASSERT_TRUE(waiting_->wait_entered(1));

  // stop() blocks until the wait call ends, so it runs on its own thread.
  std::thread stopper([&] { endpoint_->stop(); });
  std::this_thread::sleep_for(50ms);
  // After 50 ms stop() is still waiting, so the connection file is still there.
  EXPECT_TRUE(std::filesystem::exists(home_.app_data() / "mcp-connection.json"));
  waiting_->release();
  stopper.join();
  // Once stop() has returned, the connection file is removed and the stream is closed.
  EXPECT_FALSE(std::filesystem::exists(home_.app_data() / "mcp-connection.json"));
  EXPECT_TRUE(stream.closed_by_server());
  // Nothing listens on the port any more, so opening a connection throws.
  EXPECT_THROW(RawConnection{port()}, std::runtime_error);
}

// Stopping while requests keep arriving: the network thread may be handing a call to the pool at
// that moment, and the pool must not be gone under it (the sanitizer builds see it if it is).
TEST_F(SessionTest, StopWhileCallsKeepArrivingEndsCleanly) {
  // Five start and stop rounds repeat the race between handing a call to the pool and stopping.
  for (int round = 0; round < 5; ++round) {
    start();
    const auto session = open_session();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    // The port is captured by value when the thread starts. The client stops at done, at the first
    // refused connection, or after 2000 requests.
    std::thread client([&, endpoint_port = port()] {
      // Bounded: at most 2000 requests, ending at the first refused connection.
      for (int i = 0; i < 2000 && !done; ++i) {
        try {
          RawConnection connection(endpoint_port);
          connection.send(http_request("POST", "/mcp", mcp_post_headers(token(), session),
                                       jsonrpc_request(i, "tools/call", {{"name", "echo"}})));
          if (connection.read_response()) ++answered;
        } catch (const std::runtime_error&) {
          return;  // the endpoint has stopped listening
        }
      }
    });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Stop only after at least three calls have been answered (or 10 s have passed), so that calls
    // are still arriving when stop() runs.
    while (answered < 3 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    // done is set only after stop() returns, so the client keeps sending during the stop.
    endpoint_->stop();
    done = true;
    client.join();
    EXPECT_GE(answered.load(), 3) << "round " << round;
  }
}

// A tool that throws on the worker answers a tool result marked as an error, not a protocol
// error.
TEST(ToolCallFailure, AThrowingToolAnswersAToolResult) {
  // Builds a registry and a session by hand and calls run_tool_call directly, with no HTTP in
  // between.
  mcp::ToolRegistry registry;
  auto add = [&](const std::string& name, mcp::ToolAdapter adapter) {
    nlohmann::ordered_json descriptor = {{"name", name}};
    // The descriptor holds only the name; the adapter is what gets run.
    registry.add(name, mcp::ToolEntry{descriptor, adapter});
  };
  // One tool throws a std::exception and the other throws an int, covering both kinds of catch.
  add("std_exception", [](const mcp::McpEndpointServer&,
                          std::optional<nlohmann::json>) -> mcp::CallOutcome {
    throw std::runtime_error("the disk went away");
  });
  add("other_exception", [](const mcp::McpEndpointServer&,
                            std::optional<nlohmann::json>) -> mcp::CallOutcome { throw 42; });
  mcp::McpSession session;
  session.tool_router = std::make_shared<const mcp::ToolRegistry>(std::move(registry));

  struct Case {
    const char* tool;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"std_exception", "tool call stopped unexpectedly: the disk went away"},
      {"other_exception", "tool call stopped unexpectedly: unknown exception"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.tool);
    // Neither throw escapes: the outcome holds an ordered_json tool result, not a protocol error.
    auto outcome = mcp::run_tool_call(session, {row.tool, std::nullopt});
    ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(outcome));
    // Parsed again as unordered json, so the comparisons below ignore member order.
    const json result = json::parse(std::get<nlohmann::ordered_json>(outcome).dump());
    const json structured = {{"error", "local_error"}, {"message", row.message}};
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"], structured);
    // The text content carries the same object as structuredContent, serialised as JSON text. A
    // non-std exception is reported as "unknown exception".
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>()), structured);
  }
}

}  // namespace
}  // namespace brim::testing
