// Two hundred official MCP SDK clients at once, each with its event stream, against the endpoint
// with its default limits: all of them succeed (some wait for a connection, and on a busy machine
// some start again after a connection closed before any answer).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "mcp_endpoint/endpoint_fixture.h"

extern char** environ;

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

class SdkParallelClientsTest : public EndpointTest {};

TEST_F(SdkParallelClientsTest, TwoHundredClientsEachWithItsStreamAllSucceed) {
  const fs::path node_modules = fs::path(BRIM_SOURCE_DIR) / "tests/mcp/node_modules";
  if (!fs::exists(node_modules / "@modelcontextprotocol/sdk")) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "run `npm ci` in tests/mcp";
    GTEST_SKIP() << "the MCP SDK is not installed in tests/mcp";
  }
  start();

  std::string timeout = "/usr/bin/timeout", limit = "120", node = "node";
  std::string script = std::string(BRIM_SOURCE_DIR) + "/tests/mcp/sdk_parallel_clients.mjs";
  std::string connection = (home_.app_data() / "mcp-connection.json").string();
  std::string clients = "200", tool = "echo";
  char* argv[] = {timeout.data(),    limit.data(),   node.data(), script.data(),
                  connection.data(), clients.data(), tool.data(), nullptr};
  const fs::path stderr_path = home_.home() / "node-stderr.txt";
  const PipedChild child = spawn_piped(argv, environ, &stderr_path);
  ::close(child.to_child);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.from_child, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(child.from_child);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(stderr_path);
  const auto report = nlohmann::json::parse(out);
  EXPECT_EQ(report["ok"], 200) << report.dump();
  EXPECT_EQ(report["failed"], 0) << report.dump();
}

}  // namespace
}  // namespace brim::testing
