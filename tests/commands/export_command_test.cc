// export_nodes through the command runner: a destination that is not absolute is refused, and
// nothing lands in the runner's working folder.
#include <gtest/gtest.h>

#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ExportCommand, ADestinationThatIsNotAbsoluteIsRefusedAndNothingIsWritten) {
  TempDir home;
  TempDir cwd;
  // The runner starts in the working folder of this process.
  ScopedCwd in_cwd(cwd.path());
  RunnerProcess runner(home.path());
  const json items =
      json::array({{{"id", "n-1"}, {"type", "text"}, {"title", "A"}, {"content", "a"}}});
  const std::string refused = "export_failed: destination must be an absolute path";

  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "a project is open" : "no project is open");
    if (open) {
      auto created = runner.call(
          "create_project", {{"parentDir", (home.path() / "work").string()}, {"name", "Atlas"}});
      ASSERT_TRUE(created.json().contains("ok")) << created.reply;
    }
    for (const std::string dest : {"", "rel/dir"}) {
      SCOPED_TRACE(dest);
      auto reply = runner.call("export_nodes", {{"destDir", dest}, {"items", items}}).json();
      EXPECT_EQ(reply.value("error", ""), refused) << reply.dump();
    }
  }
  // The same call with an absolute folder writes its file there.
  auto written =
      runner.call("export_nodes", {{"destDir", (home.path() / "out").string()}, {"items", items}});
  EXPECT_EQ(written.json().at("ok"), json({{"exported", 1}, {"skipped", 0}})) << written.reply;
  EXPECT_EQ(read_file(home.path() / "out" / "A.txt"), "a");
  auto finished = runner.finish();
  EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
}  // namespace brim::testing
