/*
 * Tests atomic_replace_file, which writes the content into a temporary file beside the target and
 * then renames it over the target. Through AtomicWriteOptions the tests choose a mode for new
 * files, a forced mode, and a fixed temporary name. They also set before_rename, a hook that runs
 * after the temporary file is complete and before the rename. The hook is used both to inspect
 * that temporary file and to make the rename stage fail. Each failure reports a stage and an
 * operating-system error text, and names_in lets a test confirm that no temporary file is left
 * behind.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The names are sorted so that comparing listings does not depend on the order the directory is
// read in.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Mode 0640 is owner read and write plus group read, so the check below shows the replaced file
// keeps the old file's mode.
TEST(AtomicReplace, ReplacesTheWholeFileAndKeepsItsMode) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "old content that is longer than the new one");
  ::chmod(target.c_str(), 0640);

  ASSERT_TRUE(atomic_replace_file(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Only the target remains, so the temporary file was renamed and not left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  // A new file is created; an empty content gives an empty file.
  ASSERT_TRUE(atomic_replace_file(dir / "fresh.json", ""));
  EXPECT_TRUE(fs::is_regular_file(dir / "fresh.json"));
  EXPECT_EQ(fs::file_size(dir / "fresh.json"), 0u);
}

// The table gives the mode rules. An existing file keeps its mode over new_file_mode.
// new_file_mode is not narrowed by the umask. Without either option a new file gets 0666 minus the
// umask (022 gives 0644). force_mode overrides everything.
TEST(AtomicReplace, ModesOfNewAndReplacedFiles) {
  struct Case {
    const char* what;
    std::optional<unsigned> old_mode;  // nullopt: no file before
    std::optional<unsigned> new_file_mode;
    std::optional<unsigned> force_mode;
    mode_t umask;
    unsigned expected;
  };
  const std::vector<Case> cases = {
      {"old mode kept", 0640, std::nullopt, std::nullopt, 022, 0640},
      {"new file under the umask", std::nullopt, std::nullopt, std::nullopt, 022, 0644},
      {"new file with its mode", std::nullopt, 0600, std::nullopt, 022, 0600},
      {"new file mode not narrowed by the umask", std::nullopt, 0640, std::nullopt, 077, 0640},
      {"new file mode ignored for an existing file", 0644, 0600, std::nullopt, 022, 0644},
      {"forced over a wider file", 0644, std::nullopt, 0600, 022, 0600},
      {"forced over a narrower file", 0600, std::nullopt, 0644, 022, 0644},
      {"forced for a new file", std::nullopt, 0640, 0600, 022, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir / "session.json";
    if (c.old_mode) {
      write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.old_mode), 0);
    }
    AtomicWriteOptions options;
    options.new_file_mode = c.new_file_mode;
    options.force_mode = c.force_mode;
    std::optional<unsigned> temp_mode;
    // The hook runs just before the rename, so any entry other than the target is the temporary
    // file, and its mode is recorded.
    options.before_rename = [&]() -> MsgResult<void> {
      for (const auto& name : names_in(dir.path())) {
        struct stat st {};
        if (name != "session.json" && ::stat((dir / name).c_str(), &st) == 0) {
          temp_mode = st.st_mode & 07777;
        }
      }
      return {};
    };
    // The umask is set only around the call and then restored, so the later cases and tests are
    // not affected.
    const mode_t saved = ::umask(c.umask);
    auto written = atomic_replace_file(target, "secret", options);
    ::umask(saved);
    ASSERT_TRUE(written);
    // Checking the mode of the temporary file shows the file never sits at the target name with a
    // different mode.
    EXPECT_EQ(temp_mode, c.expected) << "the temporary file has its final mode before the rename";
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(read_file(target), "secret");
  }
}

// A failure returned by the hook is reported as the rename stage. The target keeps its old
// content, and the temporary file is removed.
TEST(AtomicReplace, InterruptedReplaceLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir / "recent.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0600);

  fs::path seen_temp;
  AtomicWriteOptions options;
  options.before_rename = [&]() -> MsgResult<void> {
    // The new content is complete and flushed in the temporary file, beside the target.
    for (const auto& name : names_in(dir.path())) {
      if (name != "recent.json") seen_temp = dir / name;
    }
    EXPECT_EQ(read_file(seen_temp), "new");
    // The temporary file already has the old file's mode 0600 before the rename.
    EXPECT_EQ(fs::status(seen_temp).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    return std::unexpected(std::string("disk full"));
  };
  auto written = atomic_replace_file(target, "new", options);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().stage, AtomicWriteFailure::Stage::kRename);
  EXPECT_EQ(written.error().os_error, "disk full");

  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(seen_temp.parent_path(), dir.path());
  // The temporary name starts with the target name and a dot and ends in .tmp, in the target's own
  // folder.
  EXPECT_TRUE(seen_temp.filename().string().starts_with("recent.json."));
  EXPECT_TRUE(seen_temp.filename().string().ends_with(".tmp"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"recent.json"});
}

// When a fixed temporary name is already taken, creation fails with EEXIST (17). The entry found
// there is left as it was, and the target is unchanged.
TEST(AtomicReplace, NeverTouchesAnExistingEntryOfTheTemporaryName) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& temp, const fs::path& outside);
  };
  const std::vector<Case> cases = {
      {"file", [](const fs::path& t, const fs::path&) { write_file(t, "someone else's"); }},
      {"link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir / "target";
    const fs::path temp = dir / "fixed.tmp";
    const fs::path outside = dir / "outside";
    write_file(target, "old");
    c.make(temp, outside);
    const bool was_file = fs::is_regular_file(temp);

    AtomicWriteOptions options;
    options.temp_name = "fixed.tmp";
    auto written = atomic_replace_file(target, "new", options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().stage, AtomicWriteFailure::Stage::kCreate);
    EXPECT_EQ(written.error().os_error, "File exists (os error 17)");
    EXPECT_EQ(read_file(target), "old");
    // The link points at a path that does not exist, so writing through the link would have
    // created outside.
    EXPECT_FALSE(fs::exists(outside)) << "a link is never followed";
    if (was_file) {
      EXPECT_EQ(read_file(temp), "someone else's");
    } else {
      EXPECT_TRUE(fs::is_symlink(temp));
    }
  }
}

// A missing parent folder fails at the create stage. A directory standing at the target fails at
// the rename stage with EISDIR (21), and in both cases the temporary file is cleaned up.
TEST(AtomicReplace, FailuresNameTheirStage) {
  TempDir dir;
  auto missing_folder = atomic_replace_file(dir / "missing" / "x", "new");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().stage, AtomicWriteFailure::Stage::kCreate);
  EXPECT_EQ(missing_folder.error().os_error, "No such file or directory (os error 2)");

  fs::create_directories(dir / "occupied" / "inside");
  auto over_folder = atomic_replace_file(dir / "occupied", "new");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().stage, AtomicWriteFailure::Stage::kRename);
  EXPECT_EQ(over_folder.error().os_error, "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "occupied" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"})
      << "no temporary file stays";
}

// Adding a dot and a .tmp suffix to a 250-character name would pass the usual 255-byte file name
// limit, yet the replace succeeds and leaves a single entry.
TEST(AtomicReplace, LongTargetNamesStillGetATemporaryFile) {
  TempDir dir;
  const fs::path target = dir / std::string(250, 'n');
  write_file(target, "old");
  ASSERT_TRUE(atomic_replace_file(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace brim
