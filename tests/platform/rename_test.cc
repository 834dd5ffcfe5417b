/*
 * Tests the no-replace rename done with renameat2 and its fallback through one table of variants.
 * Each test loops over the table, and SCOPED_TRACE names the variant that failed. Each variant
 * gets a fresh TempDir, so what one leaves behind cannot affect the next. The tests cover a move
 * to a free name and refusal with EEXIST for a taken file, folder or dangling link. They also
 * check that folders move only by the real rename and that errors change nothing on disk.
 */
#include "platform/rename.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using RenameFn = std::function<std::expected<void, int>(const fs::path&, const fs::path&)>;

struct Variant {
  const char* name;
  RenameFn rename;
};

// The table is static and built on the first call, and every test shares it.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> all = {
      {"renameat2", [](const fs::path& f, const fs::path& t) { return rename_no_replace(f, t); }},
      {"fallback",
       [](const fs::path& f, const fs::path& t) { return rename_no_replace_fallback(f, t); }},
  };
  return all;
}

TEST(RenameNoReplace, MovesAFileToAFreeName) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    write_file(dir / "staged", "content");
    ASSERT_TRUE(v.rename(dir / "staged", dir / "final"));
    EXPECT_FALSE(fs::exists(dir / "staged"));
    EXPECT_EQ(read_file(dir / "final"), "content");
    // A link count of 1 shows that "final" is the only name the moved file has.
    EXPECT_EQ(fs::hard_link_count(dir / "final"), 1u);
  }
}

TEST(RenameNoReplace, NeverReplacesAnExistingEntry) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    write_file(dir / "staged", "new");
    write_file(dir / "taken-file", "old");
    fs::create_directory(dir / "taken-folder");
    write_file(dir / "taken-folder" / "inside", "kept");
    // The link points at "nowhere", so it dangles. It must still count as taken, which means the
    // rename looks at the entry itself, not at its target.
    fs::create_symlink("nowhere", dir / "taken-link");

    // Every attempt fails, so "staged" stays in place and the same file can be tried against the
    // next taken name.
    for (const char* taken : {"taken-file", "taken-folder", "taken-link"}) {
      SCOPED_TRACE(taken);
      EXPECT_EQ(error_of(v.rename(dir / "staged", dir / taken)), EEXIST);
      EXPECT_EQ(read_file(dir / "staged"), "new");
    }
    EXPECT_EQ(read_file(dir / "taken-file"), "old");
    EXPECT_EQ(read_file(dir / "taken-folder" / "inside"), "kept");
    EXPECT_TRUE(fs::is_symlink(dir / "taken-link"));
    EXPECT_EQ(fs::hard_link_count(dir / "staged"), 1u) << "no second name is left behind";
  }
}

// Only rename_no_replace moves a folder. The fallback refuses one with EINVAL even when the new
// name is free, and creates nothing there.
TEST(RenameNoReplace, FoldersMoveOnlyThroughTheRealRename) {
  TempDir dir;
  fs::create_directory(dir / "staging");
  write_file(dir / "staging" / "file", "content");
  fs::create_directory(dir / "taken");

  EXPECT_EQ(error_of(rename_no_replace(dir / "staging", dir / "taken")), EEXIST);
  EXPECT_EQ(error_of(rename_no_replace_fallback(dir / "staging", dir / "free")), EINVAL);
  EXPECT_FALSE(fs::exists(dir / "free"));
  EXPECT_EQ(read_file(dir / "staging" / "file"), "content");

  ASSERT_TRUE(rename_no_replace(dir / "staging", dir / "free"));
  EXPECT_EQ(read_file(dir / "free" / "file"), "content");
  EXPECT_FALSE(fs::exists(dir / "staging"));
}

TEST(RenameNoReplace, ErrorsLeaveEverythingInPlace) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    write_file(dir / "file", "content");
    EXPECT_EQ(error_of(v.rename(dir / "missing", dir / "target")), ENOENT);
    // A missing parent folder of the target gives ENOENT, as a missing source does.
    EXPECT_EQ(error_of(v.rename(dir / "file", dir / "no-folder" / "target")), ENOENT);
    // std::string("to\0x", 4) holds the four bytes t, o, NUL, x. A C path would stop at "to", so
    // the call must fail with EINVAL instead of creating "to".
    EXPECT_EQ(error_of(v.rename(dir / "file", dir.path() / std::string("to\0x", 4))), EINVAL);
    EXPECT_FALSE(fs::exists(dir / "to"));
    EXPECT_EQ(read_file(dir / "file"), "content");
  }
}

}  // namespace
}  // namespace brim::platform
