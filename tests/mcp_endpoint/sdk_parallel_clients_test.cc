// Official MCP SDK clients against the endpoint with its default limits: two hundred at once, each
// with its event stream, all succeed (the endpoint holds every connection they want at once, up
// to two each); the same burst on a few CPUs, busy loops beside it, with no client starting
// again; and one gets in quickly behind a crowd without the token that fills the endpoint's
// connections and its listen backlog.
#include <fmt/format.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "mcp_endpoint/endpoint_fixture.h"
#include "support/runner_client.h"
#include "support/tokenless_crowd.h"
#include "support/user_wait.h"

extern char** environ;

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  // `once`: no client starts again, and a failed DELETE fails its client. The endpoint is the
  // fixture's unless `connection_file` names another's.
  nlohmann::json run_clients(int count, bool once = false, std::string tool = "echo",
                             const fs::path& connection_file = {}) {
    std::string timeout = "/usr/bin/timeout", limit = "120", node = "node";
    std::string script = std::string(BRIM_SOURCE_DIR) + "/tests/mcp/sdk_parallel_clients.mjs";
    std::string connection = connection_file.empty()
                                 ? (home_.app_data() / "mcp-connection.json").string()
                                 : connection_file.string();
    std::string clients = std::to_string(count), mode = "once";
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
// spinning on them too. However late a starved client writes, none of the burst's connections is
// closed before it is answered: the endpoint holds them all, and none waits in the backlog.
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

// Silent connections in every place the endpoint holds and 2,000 more waiting in the backlog,
// each replaced as soon as it is closed: the client initializes, lists and calls a tool within 5 s.
TEST_F(SdkParallelClientsTest, AClientGetsInWithinFiveSecondsBehindACrowdWithoutTheToken) {
  start();
  const int held = static_cast<int>(mcp::kDefaultMaxConnections);
  TokenlessCrowd crowd(port(), held + crowd_that_fits(2000, held));
  const auto report = run_clients(1);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["ok"], 1) << report.dump();
  EXPECT_LE(report["ms"].get<int>(), user_wait(5s).count()) << report.dump();
}

// The command runner started with an open-files limit of 256 or of 1024 (soft and hard alike): a
// burst of 200 SDK clients calling `list_projects` gets no "Too many open files" from any tool
// (under 256 the endpoint's lowered limits may make its clients wait or start again, or fail them;
// under 1024 all succeed), and an agent after the burst is served within 5 s.
TEST_F(SdkParallelClientsTest, UnderAnOpenFilesLimitToolsKeepTheirFiles) {
#ifdef BRIM_TESTS_WITHOUT_RUNNER
  GTEST_SKIP() << "the command runner is not part of this build";
#endif
  struct Row {
    int limit;
    bool all_succeed;
  };
  for (const Row row : {Row{256, false}, Row{1024, true}}) {
    const auto nofile = fmt::format("--nofile={0}:{0}", row.limit);
    SCOPED_TRACE(nofile);
    TempDir home;
    RunnerProcess runner(
        home.path(),
        {.env = {}, .args = {"--mcp-endpoint"}, .launcher = {"/usr/bin/prlimit", nofile}});
    ASSERT_TRUE(runner.call("ping").json().contains("ok"));
    const auto connection = app_data_under(home.path()) / "mcp-connection.json";

    const auto burst = run_clients(200, /*once=*/false, "list_projects", connection);
    ASSERT_TRUE(burst.is_object());
    RecordProperty(fmt::format("burst-{}", row.limit), burst.dump());
    EXPECT_EQ(burst["openFilesErrors"], 0) << burst.dump();
    if (row.all_succeed) {
      EXPECT_EQ(burst["ok"], 200) << burst.dump();
    }
    const auto agent = run_clients(1, /*once=*/true, "list_projects", connection);
    ASSERT_TRUE(agent.is_object());
    EXPECT_EQ(agent["ok"], 1) << agent.dump();
    EXPECT_LE(agent["ms"].get<int>(), user_wait(5s).count()) << agent.dump();

    const auto finished = runner.finish();
    EXPECT_EQ(finished.exit_code, 0);
    // One line says what the endpoint serves under a limit this low.
    int lowered = 0;
    for (std::size_t at = 0;
         (at = finished.stderr_text.find("mcp endpoint: ", at)) != std::string::npos; ++at) {
      ++lowered;
    }
    EXPECT_EQ(lowered, 1) << finished.stderr_text;
  }
}

}  // namespace
}  // namespace brim::testing
