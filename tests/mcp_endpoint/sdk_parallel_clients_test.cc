// Official MCP SDK clients against the endpoint with its default limits: two hundred at once, each
// with its event stream, all succeed (some wait for a connection, and on a busy machine some start
// again after a connection closed before any answer); the same burst on a few CPUs, busy loops
// beside it, with no client starting again; and one gets in quickly behind a crowd without the
// token that fills the endpoint's connections and its listen backlog.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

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
  // `once`: no client starts again, and a failed DELETE fails its client.
  nlohmann::json run_clients(int count, bool once = false) {
    std::string timeout = "/usr/bin/timeout", limit = "120", node = "node";
    std::string script = std::string(BRIM_SOURCE_DIR) + "/tests/mcp/sdk_parallel_clients.mjs";
    std::string connection = (home_.app_data() / "mcp-connection.json").string();
    std::string clients = std::to_string(count), tool = "echo", mode = "once";
    char* argv[] = {timeout.data(), limit.data(),   node.data(), script.data(), connection.data(),
                    clients.data(), tool.data(),    once ? mode.data() : nullptr, nullptr};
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

// The same burst, none starting again and a failed DELETE failing its client, on a machine of a
// few CPUs busy beside the clients: this thread, the endpoint's threads started after it and the
// clients' process are held to `cpus` of the CPUs this process may use, with `busy_loops` threads
// spinning on them too. More want a connection than the endpoint holds, and those that wait in
// the backlog are not closed before their late clients write.
class SdkBurstOnABusyMachineTest : public SdkParallelClientsTest {
 protected:
  void TearDown() override {
    stop_loops_ = true;
    for (auto& loop : loops_) loop.join();
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
    SdkParallelClientsTest::TearDown();
  }

  void run_burst(int cpus, int busy_loops) {
    if (!pin(cpus)) GTEST_SKIP() << "this process may not use " << cpus << " CPUs";
    start_busy_loops(busy_loops);
    start();
    const auto report = run_clients(200, /*once=*/true);
    ASSERT_TRUE(report.is_object());
    RecordProperty("report", report.dump());
    EXPECT_EQ(report["ok"], 200) << report.dump();
    EXPECT_EQ(report["failed"], 0) << report.dump();
  }

 private:
  // False when this process may not use that many CPUs.
  bool pin(int cpus) {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return false;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    if (taken < cpus || ::sched_setaffinity(0, sizeof chosen, &chosen) != 0) return false;
    pinned_ = true;
    return true;
  }

  void start_busy_loops(int count) {
    for (int i = 0; i < count; ++i) {
      loops_.emplace_back([this] {
        // Bounded, should the test never come to stop it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (!stop_loops_.load(std::memory_order_relaxed) &&
               std::chrono::steady_clock::now() < until) {
        }
      });
    }
  }

  cpu_set_t before_{};
  bool pinned_ = false;
  std::atomic<bool> stop_loops_{false};
  std::vector<std::thread> loops_;
};

TEST_F(SdkBurstOnABusyMachineTest, TwoHundredClientsNoneStartingAgainOnFourCpus) {
  run_burst(4, 0);
}

TEST_F(SdkBurstOnABusyMachineTest, TwoHundredClientsNoneStartingAgainOnTwoCpusBesideTwoBusyLoops) {
  run_burst(2, 2);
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
