/*
 * Sets up the fixture behind the endpoint tests: a gate that the "wait" tool blocks in, the two
 * tools the endpoint is started with, and the setup and teardown around a started endpoint. The
 * tool adapter reaches its gate through the static pointer. SetUp creates a new gate for each
 * test, and TearDown deletes it only after stopping the endpoint and waiting for every call that
 * entered to leave. All gate counters and the flag are guarded by the gate's one mutex, and each
 * change is announced on its one condition variable. The test thread and the tool's threads
 * therefore wait on shared predicates. start layers the fixture's clock, keep-alive and tools over
 * the caller's options.
 */
#include "mcp_endpoint/endpoint_fixture.h"

namespace brim::testing {

// Set only between SetUp and TearDown of each test.
WaitingTool* EndpointTest::waiting_ = nullptr;

void WaitingTool::release() {
  std::lock_guard lock(mutex);
  released = true;
  // notify_all wakes both the calls blocked in the tool and any test thread in a wait helper;
  // released stays true, so any later call into the tool returns at once.
  changed.notify_all();
}

bool WaitingTool::wait_entered(int count) {
  std::unique_lock lock(mutex);
  // Each of the three waits gives up after 10 seconds and returns false, so a test fails its
  // assertion instead of hanging.
  return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= count; });
}

bool WaitingTool::wait_all_left() {
  std::unique_lock lock(mutex);
  // Compares against every call that has entered so far; if no call ever entered, 0 >= 0 holds and
  // it returns true at once.
  return changed.wait_for(lock, std::chrono::seconds(10), [&] { return left >= entered; });
}

bool WaitingTool::wait_left(int count) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::seconds(10), [&] { return left >= count; });
}

namespace {

// The tool result shape the adapters answer: one text item under content, with isError false.
nlohmann::ordered_json text_result(const std::string& text) {
  nlohmann::ordered_json item = {{"type", "text"}, {"text", text}};
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["content"] = nlohmann::ordered_json::array({item});
  result["isError"] = false;
  return result;
}

mcp::ToolEntry tool(const std::string& name, mcp::ToolAdapter adapter) {
  nlohmann::ordered_json descriptor = nlohmann::ordered_json::object();
  descriptor["name"] = name;
  descriptor["description"] = "test tool " + name;
  descriptor["inputSchema"] = {{"type", "object"}};
  return mcp::ToolEntry{descriptor, adapter};
}

mcp::ToolRegistry test_tools() {
  mcp::ToolRegistry registry;
  registry.add("echo", tool("echo", [](const mcp::McpEndpointServer&,
                                       std::optional<nlohmann::json> arguments) -> mcp::CallOutcome {
                 // Answers the arguments as their JSON dump, or "absent" when the call carried
                 // none.
                 return text_result(arguments ? arguments->dump() : "absent");
               }));
  registry.add("wait", tool("wait", [](const mcp::McpEndpointServer&,
                                       std::optional<nlohmann::json>) -> mcp::CallOutcome {
                 // The adapter is a captureless lambda, so its gate comes from the static pointer.
                 WaitingTool& gate = *EndpointTest::waiting_;
                 std::unique_lock lock(gate.mutex);
                 // entered is raised and announced before blocking, so wait_entered sees the call
                 // while it is held; the wait below gives up the mutex so release can take it.
                 ++gate.entered;
                 gate.changed.notify_all();
                 gate.changed.wait(lock, [&] { return gate.released; });
                 // Counted only once the gate opens, which is what TearDown's wait_all_left relies
                 // on.
                 ++gate.left;
                 gate.changed.notify_all();
                 return text_result("released");
               }));
  return registry;
}

}  // namespace

void EndpointTest::SetUp() { waiting_ = new WaitingTool(); }

void EndpointTest::TearDown() {
  // Released before the stop, so a call held in the tool can return instead of blocking the stop.
  waiting_->release();
  if (endpoint_) endpoint_->stop();
  endpoint_.reset();
  // Calls that a stop left behind leave the tool before its gate goes.
  waiting_->wait_all_left();
  delete waiting_;
  waiting_ = nullptr;
}

void EndpointTest::start(mcp::AgentEndpointOptions options) {
  options.clock = clock_;
  // Only a keep-alive of exactly 15 seconds is shortened to 50 ms; a test that asks for any other
  // interval keeps it.
  if (options.keep_alive_interval == std::chrono::seconds(15)) {
    options.keep_alive_interval = std::chrono::milliseconds(50);
  }
  // The fixture's tools replace any router builder the caller set.
  options.build_router = test_tools;
  auto started =
      mcp::AgentEndpoint::start(mcp::McpEndpointServer{nullptr, nullptr, &scope_}, token_, options);
  // On failure the assertion returns from start alone and endpoint_ stays empty, which TearDown's
  // null check allows for.
  ASSERT_TRUE(started.has_value()) << started.error();
  endpoint_ = std::move(*started);
}

RawResponse EndpointTest::post(const std::string& body, std::optional<std::string> session) {
  RawConnection connection(port());
  connection.send(http_request("POST", "/mcp", mcp_post_headers(token_, std::move(session)), body));
  auto response = connection.read_response();
  // A missing answer throws, which gtest reports as a failure of the running test.
  if (!response) throw std::runtime_error("no response");
  return *response;
}

std::string EndpointTest::open_session(const std::string& version) {
  auto response = post(jsonrpc_request(1, "initialize", initialize_params(version)), std::nullopt);
  EXPECT_EQ(response.status, 200) << response.body;
  // Empty when the answer has no session header; a bad status is already reported above.
  return response.header("mcp-session-id").value_or("");
}

}  // namespace brim::testing
