/*
 * Checks how the folder helpers find the home, app data and documents folders from the environment
 * and the user-dirs.dirs file, and how create_dirs builds a chain of folders. FakeHome and
 * ScopedEnv set environment values for a scope. Each helper reads the environment afresh on every
 * call, so the expected values follow whichever setting is in force at that moment.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/expect.h"

namespace brim::platform {
namespace {

namespace fs = std::filesystem;
using testing::FakeHome;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Nothing is cached. A second FakeHome changes the answers at once, and once it goes out of scope
// the first home's answers come back. By default, app data lives under the home's .local/share,
// followed by the application's name.
TEST(Folders, ReadTheEnvironmentAtEveryCall) {
  FakeHome first;
  EXPECT_EQ(home_dir().value(), first.home());
  EXPECT_EQ(app_data_dir().value(), first.home() / ".local/share/com.brimvellion.desktop");
  {
    FakeHome second;
    EXPECT_EQ(home_dir().value(), second.home());
    EXPECT_EQ(app_data_dir().value(), second.app_data());
  }
  EXPECT_EQ(home_dir().value(), first.home());

  // XDG_DATA_HOME counts only when it is absolute.
  ScopedEnv relative("XDG_DATA_HOME", "relative/data");
  // A relative XDG_DATA_HOME is ignored, giving the same default as when it is unset.
  EXPECT_EQ(app_data_dir().value(), first.home() / ".local/share/com.brimvellion.desktop");
  ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(app_data_dir().value(), first.home() / ".local/share/com.brimvellion.desktop");
  ScopedEnv other("XDG_DATA_HOME", "/srv/data");
  // An absolute XDG_DATA_HOME is used as given, with only the application's name appended.
  EXPECT_EQ(app_data_dir().value(), fs::path("/srv/data/com.brimvellion.desktop"));
}

// The documents folder comes from a line assigning XDG_DOCUMENTS_DIR a double-quoted value. $HOME
// is expanded only as a whole leading component, leading spaces are allowed, and the last
// assignment wins. A missing file gives no folder, and so does a value naming the home itself,
// with or without a trailing slash. Commented, relative, unquoted and "$HOMEWORK" values are not
// understood and also give none.
TEST(Folders, DocumentsFolderFromTheUserDirsFile) {
  FakeHome home;
  const fs::path h = home.home();
  struct Case {
    std::string file;  // content of user-dirs.dirs; empty: no file
    std::optional<fs::path> documents;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", h / "Documents"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       h / "Dokumente"},
      {"  XDG_DOCUMENTS_DIR=\"/data/docs\"", fs::path("/data/docs")},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", h / "b"},
      // Disabled: the folder is the home folder itself.
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", std::nullopt},
      // Not understood: left alone.
      {"#XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The file is looked for in the home's .config by default. It is removed before each case, so
    // an empty case means no file at all rather than an empty one.
    const fs::path file = h / ".config" / "user-dirs.dirs";
    fs::remove(file);
    if (!c.file.empty()) write_file(file, c.file);
    EXPECT_EQ(documents_dir(), c.documents);
  }
  // XDG_CONFIG_HOME says where the file is.
  write_file(h / "elsewhere" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Other\"\n");
  ScopedEnv config("XDG_CONFIG_HOME", (h / "elsewhere").string());
  // With XDG_CONFIG_HOME set, the file is read from that folder instead of the home's .config.
  EXPECT_EQ(documents_dir(), h / "Other");
}

// Every missing level gets the given mode; 0700 shows up as owner_all on all three. A path that
// already exists succeeds again. A link to a folder is followed, so "link/b/d" creates "a/b/d". A
// file anywhere on the path, last component included, gives ENOTDIR.
TEST(Folders, CreateDirsMakesEveryMissingFolderWithTheMode) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "a/b/c", 0700));
  for (const fs::path& p : {dir / "a", dir / "a/b", dir / "a/b/c"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all);
  }
  // Existing folders, and links to folders, are fine.
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(create_dirs(dir / "a/b/c"));
  EXPECT_TRUE(create_dirs(dir / "link/b/d"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/d"));

  write_file(dir / "file", "");
  EXPECT_EQ(error_of(create_dirs(dir / "file/x")), ENOTDIR);
  EXPECT_EQ(error_of(create_dirs(dir / "file")), ENOTDIR);
  // A NUL fails with EINVAL. The check below shows that nothing was created under the name before
  // the NUL.
  EXPECT_EQ(error_of(create_dirs(dir.path() / std::string("nul\0x", 5))), EINVAL);
  EXPECT_FALSE(fs::exists(dir / "nul"));
}

}  // namespace
}  // namespace brim::platform
