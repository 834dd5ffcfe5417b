// The test runner client keeps every runner away from the developer's session.
#include "support/runner_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/temp_dir.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

// Checks that RunnerProcess starts the runner without the test process's session bus address and
// runtime folder, unless the test passes them in its options, and with HOME set to the temporary
// home. environment_of reads a live process's environment from /proc on Linux and splits the
// NUL-separated entries at their first '='.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  // The whole file is read at once. If it cannot be opened, the text is empty and the map comes
  // back empty.
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> env;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // The last entry may have no trailing NUL, so the end of the data closes it.
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    // An entry without '=' is skipped. Only the first '=' splits, so a value may itself contain
    // '='.
    if (auto eq = entry.find('='); eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    start = end + 1;
  }
  return env;
}

TEST(RunnerClient, RunnersNeverSeeTheSessionBusOrRuntimeFolder) {
  TempDir home;
  // Both variables are given values in the test process, so their absence in the runner shows they
  // were removed rather than never set.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/developer-bus");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent/runtime");

  RunnerProcess plain(home.path());
  ASSERT_GT(plain.pid(), 0);
  // Waiting for the ping reply means the runner is up before its /proc entries are read.
  EXPECT_EQ(plain.call("ping").json()["ok"]["ok"], true) << "the process is up";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(plain.pid()) + "/exe").filename(),
            "brimvellion-commands")
      << "pid() is the runner itself";
  auto env = environment_of(plain.pid());
  EXPECT_FALSE(env.contains("DBUS_SESSION_BUS_ADDRESS"));
  EXPECT_FALSE(env.contains("XDG_RUNTIME_DIR"));
  EXPECT_EQ(env["HOME"], home.path().string());

  // A test that runs its own bus hands it in.
  RunnerProcess::Options options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "bus").string();
  RunnerProcess given(home.path(), options);
  ASSERT_GT(given.pid(), 0);
  given.call("ping");
  env = environment_of(given.pid());
  EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], "unix:path=" + (home / "bus").string());
  EXPECT_FALSE(env.contains("XDG_RUNTIME_DIR"));

  // finish() waits for the runner's exit and sets pid() to -1.
  EXPECT_EQ(plain.finish().exit_code, 0);
  EXPECT_EQ(plain.pid(), -1);
}

}  // namespace
}  // namespace brim::testing
