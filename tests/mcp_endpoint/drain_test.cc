// Draining the endpoint's tool calls before a restart of the process: the call in flight is
// waited for, a call that arrives meanwhile waits, and it runs once the endpoint resumes.
#include <gtest/gtest.h>

#include "mcp_endpoint/endpoint_fixture.h"

namespace brim::testing {
namespace {

using namespace std::chrono_literals;

class EndpointDrainTest : public EndpointTest {};

TEST_F(EndpointDrainTest, WaitsForTheCallInFlightAndHoldsNewOnesUntilResumed) {
  start();
  const auto session = open_session();
  RawConnection waiting(port());
  waiting.send(http_request("POST", "/mcp", mcp_post_headers(token(), session),
                            jsonrpc_request(1, "tools/call", {{"name", "wait"}})));
  ASSERT_TRUE(waiting_->wait_entered(1));
  EXPECT_FALSE(endpoint_->drain(std::chrono::steady_clock::now() + 100ms));

  RawConnection echo(port());
  echo.send(http_request(
      "POST", "/mcp", mcp_post_headers(token(), session),
      jsonrpc_request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"x", 1}}}})));
  EXPECT_EQ(echo.read_bytes(1, 300ms), "");  // held while draining

  waiting_->release();
  EXPECT_TRUE(endpoint_->drain(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(waiting.read_response().has_value());

  endpoint_->resume();
  const auto answer = echo.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body;
}

}  // namespace
}  // namespace brim::testing
