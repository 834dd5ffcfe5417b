// Two command runners sharing one home, as the runner or a tool beside the desktop application
// would: their registry updates must not overwrite each other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/runner_client.h"
#include "common/json_writer.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(SharedHome, TwoRunnersCreatingProjectsAtOnceKeepEveryRegistryEntry) {
  constexpr int kPerRunner = 40;
  TempDir home;
  const fs::path work = home.path() / "work";
  fs::create_directories(work);

  // Every call is written before any reply is read, so both runners work at the same time.
  std::vector<std::unique_ptr<RunnerProcess>> runners;
  std::set<std::string> expected;
  for (int r = 0; r < 2; ++r) runners.push_back(std::make_unique<RunnerProcess>(home.path()));
  for (int i = 0; i < kPerRunner; ++i) {
    for (std::size_t r = 0; r < runners.size(); ++r) {
      const std::string name = fmt::format("{}-{:02}", r == 0 ? "a" : "b", i);
      const json line = {{"id", i + 1},
                         {"cmd", "create_project"},
                         {"args", {{"parentDir", work.string()}, {"name", name}}}};
      runners[r]->send_line(brim::json::to_compact(line));
      expected.insert((fs::canonical(work) / name).string());
    }
  }
  for (std::size_t r = 0; r < runners.size(); ++r) {
    SCOPED_TRACE(r == 0 ? "runner a" : "runner b");
    const auto finished = runners[r]->finish();
    EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
    int replies = 0;
    for (const auto& text : finished.lines) {
      const json line = json::parse(text);
      if (!line.contains("id")) continue;
      ++replies;
      EXPECT_TRUE(line.contains("ok")) << text;
    }
    EXPECT_EQ(replies, kPerRunner);
  }

  const json registry = json::parse(read_file(
      home.path() / ".local/share/com.brimvellion.desktop/brimvellion/recent-projects.json"));
  std::set<std::string> missing = expected;
  for (const auto& entry : registry) missing.erase(entry.at("path").get<std::string>());
  EXPECT_EQ(registry.size(), expected.size());
  EXPECT_TRUE(missing.empty()) << missing.size() << " entries lost, the first "
                               << (missing.empty() ? "" : *missing.begin());
}

}  // namespace
}  // namespace brim::testing
