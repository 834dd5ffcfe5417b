// Official MCP SDK clients against the endpoint with its default limits: two hundred at once, each
// with its event stream, all succeed (some wait for a connection, and on a busy machine some start
// again after a connection closed before any answer); and one gets in quickly behind a crowd
// without the token that fills the endpoint's connections and its listen backlog.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "mcp_endpoint/endpoint_fixture.h"
#include "support/tokenless_crowd.h"

extern char** environ;

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

class SdkParallelClientsTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    const fs::path node_modules = fs::path(BRIM_SOURCE_DIR) / "tests/mcp/node_modules";
    if (!fs::exists(node_modules / "@modelcontextprotocol/sdk")) {
      const char* ci = std::getenv("CI");
      if (ci && std::string_view(ci) == "true") FAIL() << "run `npm ci` in tests/mcp";
      GTEST_SKIP() << "the MCP SDK is not installed in tests/mcp";
    }
  }

  // The clients' report (sdk_parallel_clients.mjs), or null when the script did not run through.
  nlohmann::json run_clients(int count) {
    std::string timeout = "/usr/bin/timeout", limit = "120", node = "node";
    std::string script = std::string(BRIM_SOURCE_DIR) + "/tests/mcp/sdk_parallel_clients.mjs";
    std::string connection = (home_.app_data() / "mcp-connection.json").string();
    std::string clients = std::to_string(count), tool = "echo";
    char* argv[] = {timeout.data(),    limit.data(),   node.data(), script.data(),
                    connection.data(), clients.data(), tool.data(), nullptr};
    const fs::path stderr_path = home_.home() / "node-stderr.txt";
    const PipedChild child = spawn_piped(argv, environ, &stderr_path);
    ::close(child.to_child);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.from_child, buffer, sizeof buffer)) > 0;) {
      out.append(buffer, n);
    }
    ::close(child.from_child);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << read_file(stderr_path);
      return nullptr;
    }
    return nlohmann::json::parse(out);
  }
};

TEST_F(SdkParallelClientsTest, TwoHundredClientsEachWithItsStreamAllSucceed) {
  start();
  const auto report = run_clients(200);
  ASSERT_TRUE(report.is_object());
  // How many started again shows in the XML report (--gtest_output=xml).
  RecordProperty("report", report.dump());
  EXPECT_EQ(report["ok"], 200) << report.dump();
  EXPECT_EQ(report["failed"], 0) << report.dump();
}

// 64 silent connections and 2,000 more waiting in the backlog, each replaced as soon as it is
// closed: the client initializes, lists and calls a tool within 5 s.
TEST_F(SdkParallelClientsTest, AClientGetsInWithinFiveSecondsBehindACrowdWithoutTheToken) {
  start();
  TokenlessCrowd crowd(port(), 64 + crowd_that_fits(2000, 64));
  const auto report = run_clients(1);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["ok"], 1) << report.dump();
  EXPECT_LE(report["ms"].get<int>(), 5000) << report.dump();
}

}  // namespace
}  // namespace brim::testing
