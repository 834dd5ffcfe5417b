/*
 * Checks where the platform layer places application files on Linux: the data and config folders
 * derived from HOME and the XDG variables, the documents folder read from user-dirs.dirs, the
 * permissions ensure_app_data_dir gives the folders it creates, and where the bundled bridge
 * script is looked for beside the program. Each test works inside a FakeHome and sets variables
 * through ScopedEnv, so every expected path is relative to a fresh home.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace brim::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeHome;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Relative and empty values are treated like unset ones and fall back to the home; only an
// absolute value replaces the default. The data and config variables are resolved independently.
TEST(AppPaths, FollowXdgVariablesOnlyWhenAbsolute) {
  FakeHome fake;
  const fs::path h = fake.home();
  struct Case {
    const char* what;
    std::optional<std::string> data_home;
    std::optional<std::string> config_home;
    fs::path app_data;  // the application data folder
    fs::path config;
  };
  const std::vector<Case> cases = {
      {"absolute", "/srv/data", "/srv/config", "/srv/data/com.brimvellion.desktop", "/srv/config"},
      {"relative", "data", "config", h / ".local/share/com.brimvellion.desktop", h / ".config"},
      {"unset", std::nullopt, std::nullopt, h / ".local/share/com.brimvellion.desktop",
       h / ".config"},
      {"empty", "", "", h / ".local/share/com.brimvellion.desktop", h / ".config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A nullopt value is the table's unset case.
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    // Files sit one level below the app data folder, inside an extra named subfolder.
    EXPECT_EQ(app_data_file("recent-projects.json"),
              c.app_data / "brimvellion" / "recent-projects.json");
    EXPECT_EQ(device_session_file_path(), c.app_data / "brimvellion" / "device-session.json");
    EXPECT_EQ(config_home(), c.config);
  }
  // Nothing is created on the way.
  EXPECT_FALSE(fs::exists(h / ".local"));
}

TEST(AppPaths, DocumentsFolderIsReadFromTheConfigHome) {
  FakeHome fake;
  const fs::path h = fake.home();
  // Both candidate files exist, so the result shows which config home was read; $HOME inside the
  // file resolves to the fake home.
  write_file(h / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Default\"\n");
  write_file(h / "custom" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Custom\"\n");
  {
    ScopedEnv config("XDG_CONFIG_HOME", (h / "custom").string());
    EXPECT_EQ(documents_dir(), h / "Custom");
  }
  {
    // Relative to what? Not to the working folder of whoever started us.
    ScopedEnv config("XDG_CONFIG_HOME", "custom");
    // A relative XDG_CONFIG_HOME is ignored here too, so the default config file is used.
    EXPECT_EQ(documents_dir(), h / "Default");
  }
}

TEST(AppPaths, WithoutAHomeNothingResolves) {
  // A user that the password database does not know, so no home can be found at all. Only root
  // may become one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as an unknown user";
  // Counts up from an arbitrary id until the password database has no entry for it.
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr) ++unknown;

  // The identity change happens in a forked child so this process stays root; results come back as
  // printed lines on its output.
  const testing::ForkedOutcome child = testing::run_forked([unknown] {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // Setting the real, effective and saved ids together leaves no way back to root; exit status 2
    // marks a failed switch, which the status assertion below catches.
    if (::setresuid(unknown, unknown, unknown) != 0) ::_exit(2);
    const auto report = [](const char* what, const MsgResult<fs::path>& r) {
      std::printf("%s: %s\n", what, r ? r->c_str() : r.error().c_str());
    };
    report("file", app_data_file("recent-projects.json"));
    report("device", device_session_file_path());
    report("ensure", ensure_app_data_dir());
    report("config", config_home());
    std::printf("documents: %s\n", documents_dir() ? "found" : "none");
    // _exit skips stdio flushing, so without this flush the parent could read nothing.
    std::fflush(stdout);
    ::_exit(0);
  });
  ASSERT_TRUE(child.ended);
  ASSERT_TRUE(WIFEXITED(child.wait_status) && WEXITSTATUS(child.wait_status) == 0) << child.err;
  const std::string no_home = "the home folder is not known (HOME is not set)";
  // Each function that builds on the app data folder wraps the missing-home message in its own
  // prefix, while config_home reports it bare and documents_dir yields nothing.
  EXPECT_EQ(child.out, "file: Could not resolve app data dir: " + no_home +
                           "\n"
                           "device: Could not resolve app data dir: " +
                           no_home +
                           "\n"
                           "ensure: Could not resolve app data dir: " +
                           no_home + "\nconfig: " + no_home + "\ndocuments: none\n");
}

TEST(AppPaths, EnsureAppDataDirCreatesPrivateFolders) {
  FakeHome fake;
  const fs::path data = fake.home() / "xdg" / "data";
  ScopedEnv env("XDG_DATA_HOME", data.string());
  // Under umask 022 a plain mkdir gives 0755, so finding 0700 shows the mode is set by the
  // function itself; the umask is restored right after the call.
  const mode_t saved = ::umask(022);
  auto made = ensure_app_data_dir();
  ::umask(saved);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, data / "com.brimvellion.desktop");
  // The intermediate xdg folder is included: every folder the call creates gets 0700.
  for (const fs::path& p : {fake.home() / "xdg", data, data / "com.brimvellion.desktop"}) {
    SCOPED_TRACE(p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Again: an existing folder is fine.
  EXPECT_EQ(ensure_app_data_dir(), data / "com.brimvellion.desktop");

  // A regular file in place of the data home makes creation fail, with the OS error text appended
  // to the message.
  write_file(fake.home() / "blocked", "a file where a folder should be");
  ScopedEnv blocked("XDG_DATA_HOME", (fake.home() / "blocked").string());
  EXPECT_EQ(
      ensure_app_data_dir(),
      std::unexpected(std::string("Could not create app data dir: Not a directory (os error 20)")));
}

TEST(AppPaths, ResourceFolderSitsBesideTheProgramsFolder) {
  // This test binary lies in build/bin like every program of the build.
  const fs::path bin = fs::canonical(BRIM_BIN_DIR);
  EXPECT_EQ(resource_dir(), bin.parent_path() / "share" / "brimvellion");
  auto script = shipped_bridge_script_path();
  // Both outcomes are accepted, since the script may or may not be present in the build tree;
  // either way the path in the answer is pinned.
  if (script) {
    EXPECT_EQ(*script, bin.parent_path() / "share/brimvellion/mcp-bridge/bridge.js");
  } else {
    EXPECT_EQ(script.error(),
              "Bundled MCP bridge not found: " +
                  (bin.parent_path() / "share/brimvellion/mcp-bridge/bridge.js").string());
  }
}

TEST(AppPaths, BridgeScriptLookup) {
  TempDir dir;
  const fs::path resources = dir / "share";
  const fs::path script = resources / "mcp-bridge" / "bridge.js";
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    MsgResult<fs::path> expected;
  };
  // Existence is checked through links and without regard to file type: a folder of that name
  // counts as found, a dangling link does not.
  const std::vector<Case> cases = {
      {"nothing there", [] {}, std::unexpected("Bundled MCP bridge not found: " + script.string())},
      {"the script", [&] { write_file(script, "// bridge\n"); }, script},
      {"a folder of that name", [&] { fs::create_directories(script); }, script},
      {"a link to the script",
       [&] {
         write_file(dir / "elsewhere.js", "");
         fs::create_directories(script.parent_path());
         fs::create_symlink(dir / "elsewhere.js", script);
       },
       script},
      {"a dangling link",
       [&] {
         fs::create_directories(script.parent_path());
         fs::create_symlink(dir / "gone.js", script);
       },
       std::unexpected("Bundled MCP bridge not found: " + script.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's layout so each case starts with no resource folder.
    fs::remove_all(resources);
    c.lay_out();
    EXPECT_EQ(shipped_bridge_script_path_in(resources), c.expected);
  }

  // A failed resource lookup is passed through under a different prefix instead of searching
  // anywhere.
  EXPECT_EQ(shipped_bridge_script_path_in(std::unexpected(std::string("no /proc"))),
            std::unexpected(std::string("Could not resolve bundled MCP bridge: no /proc")));

  // A resource folder whose name is not UTF-8 is shown with replacement characters.
  const fs::path odd = dir / std::string("res\xff", 4);
  // The explicit length keeps the 0xff byte in the name; the error text shows it as the
  // replacement character.
  EXPECT_EQ(shipped_bridge_script_path_in(odd),
            std::unexpected("Bundled MCP bridge not found: " + dir.path().string() +
                            "/res\xEF\xBF\xBD/mcp-bridge/bridge.js"));
}

}  // namespace
}  // namespace brim::platform
