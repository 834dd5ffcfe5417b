// An agent endpoint on 127.0.0.1 for tests: a private home for its connection file, a manual
// clock, short keep-alive comments, and two tools of the test's own ("echo" answers its
// arguments; "wait" blocks until the test releases it).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "mcp_endpoint/raw_http.h"
#include "mcp_endpoint/transport/agent_endpoint.h"
#include "platform/asset_scope.h"
#include "support/temp_dir.h"

namespace brim::testing {

// The "wait" tool's gate: calls block in it until `release`.
struct WaitingTool {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int left = 0;
  bool released = false;

  void release();
  // Waits until `count` calls have entered the tool.
  bool wait_entered(int count);
  // Waits until `count` calls have left the tool (a call that the endpoint left behind too).
  bool wait_left(int count);
  bool wait_all_left();
};

class EndpointTest : public ::testing::Test {
 public:
  // The gate of the running test's "wait" tool (a tool adapter holds no state of its own).
  static WaitingTool* waiting_;

 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the endpoint with `options` on top of the fixture's own.
  void start(mcp::AgentEndpointOptions options = {});

  std::uint16_t port() const { return endpoint_->port(); }
  const std::string& token() const { return token_; }

  // Initializes a session on a new connection and returns its id.
  std::string open_session(const std::string& version = "2025-06-18");
  // A POST of one JSON-RPC body on a new connection.
  RawResponse post(const std::string& body, std::optional<std::string> session);

  FakeHome home_;
  platform::AssetScope scope_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::string token_ = "0b7f6a5c-3d2e-4f10-8a9b-1c2d3e4f5a6b";
  std::unique_ptr<mcp::AgentEndpoint> endpoint_;
};

}  // namespace brim::testing
