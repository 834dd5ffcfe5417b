// Reading a declared file of an installed Skill: text or local path, verified on every read, and
// refused when the file was swapped for a link or a FIFO after install.
#include "skill_library/skill_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "library_fixture.h"
#include "print_skill_error.h"
#include "support/expect.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;
using testing::PackageFileSpec;

// The key of the one Skill installed by the fixture; a read under any other key finds nothing
// installed.
constexpr std::string_view kKey = "mardelix/brimvellion-skills:reader";

// Each test or case builds its own library, so files changed on disk in one case never reach the
// next. Once constructed, the index lists this one entry and folder is the package's folder
// derived from its digest.
struct Installed {
  LibraryFixture fixture;
  InstalledSkill entry;
  fs::path folder;

  Installed() {
    // The .md and .py files are expected back as text. The .txt file holds a byte that is not
    // valid UTF-8, and the PNG holds NUL bytes; both are expected back as binary.
    entry = fixture.package_entry(
        "reader", {{"SKILL.md", "# Reader\nUse it.\n"},
                   {"scripts/run.py", "print('hi')\n"},
                   {"notes/latin1.txt", "caf\xe9\n"},
                   {"images/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11)}});
    fixture.write_index({entry});
    folder = package_dir(fixture.root(), entry.skill.package.digest);
  }
  // An empty path reads the default file, which comes back as "SKILL.md".
  SkillResult<SkillFileContent> read(std::optional<std::string_view> path) {
    return read_skill_file(fixture.library(), kKey, path);
  }
};

TEST(SkillFileRead, TextComesInlineAndEverythingElseAsItsCanonicalPath) {
  Installed skill;
  auto skill_md = skill.read(std::nullopt);
  ASSERT_TRUE(skill_md) << skill_md.error().message;
  EXPECT_EQ(skill_md->path, "SKILL.md");
  EXPECT_EQ(skill_md->kind, "text");
  EXPECT_EQ(skill_md->content, "# Reader\nUse it.\n");
  EXPECT_FALSE(skill_md->local_path);
  // "# Reader\n" is 9 bytes and "Use it.\n" is 8, giving 17.
  EXPECT_EQ(skill_md->bytes, 17u);
  EXPECT_EQ(skill_md->skill_key, kKey);
  EXPECT_EQ(skill_md->source_commit, skill.entry.source_commit);
  // SKILL.md sorts last in the manifest, so its line is files.back().
  EXPECT_EQ(skill_md->sha256, skill.entry.skill.package.files.back().sha256);
  // The serialised keys appear in alphabetical order, and a text result carries no localPath.
  EXPECT_EQ(skill_file_content_value(*skill_md).dump(),
            R"({"bytes":17,"content":"# Reader\nUse it.\n","kind":"text","path":"SKILL.md",)"
            R"("sha256":")" +
                skill_md->sha256 + R"(","skillKey":")" + std::string(kKey) +
                R"(","sourceCommit":")" + skill.entry.source_commit + R"("})");

  auto script = skill.read("scripts/run.py");
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_EQ(script->kind, "text");

  // The temporary folder's path may pass through links, so the expected localPath is built from
  // the resolved path.
  const auto canonical = fs::canonical(skill.folder);
  for (const char* path : {"images/logo.png", "notes/latin1.txt"}) {
    auto binary = skill.read(path);
    ASSERT_TRUE(binary) << path << ": " << binary.error().message;
    EXPECT_EQ(binary->kind, "binary") << path;
    EXPECT_FALSE(binary->content) << path;
    EXPECT_EQ(binary->local_path, (canonical / path).string()) << path;
    const auto value = skill_file_content_value(*binary);
    EXPECT_FALSE(value.contains("content"));
    EXPECT_EQ(value.at("localPath"), (canonical / path).string());
  }
  // A binary result still reports its size: the PNG is 11 bytes.
  EXPECT_EQ(skill.read("images/logo.png")->bytes, 11u);
}

TEST(SkillFileRead, OnlyDeclaredFilesBehindSafePathsAreRead) {
  Installed skill;
  const SkillError not_declared{"skill_file_not_found",
                                "the requested file is not declared by the installed Skill"};
  const SkillError unsafe{"skill_package_invalid", "the Skill package contains an unsafe path"};
  // Lookup is case-sensitive and exact. "scripts//run.py" passes the path check but is not matched
  // to "scripts/run.py".
  EXPECT_EQ(error_of(skill.read("skill.md")), not_declared);
  EXPECT_EQ(error_of(skill.read("scripts/other.py")), not_declared);
  EXPECT_EQ(error_of(skill.read("scripts//run.py")), not_declared);
  // Each of these fails the path check, before any lookup of declared files.
  for (const char* path :
       {"", "/etc/passwd", "scripts\\run.py", "../SKILL.md", "scripts/../SKILL.md", "./SKILL.md"}) {
    EXPECT_EQ(error_of(skill.read(path)), unsafe) << path;
  }
  EXPECT_EQ(error_of(read_skill_file(skill.fixture.library(), "mardelix/brimvellion-skills:other",
                                     std::nullopt)),
            (SkillError{"skill_not_installed", "the requested Skill is not installed"}));
}

struct Tamper {
  std::string name;
  std::string path;
  std::function<void(const fs::path& folder)> change;
  SkillError expected;
};

// Each case damages a fresh install. A missing file, a missing package folder and a missing
// packages folder each give their own error.
TEST(SkillFileRead, EveryReadVerifiesTheFileOnDisk) {
  const std::vector<Tamper> cases = {
      {"deleted",
       "scripts/run.py",
       [](const fs::path& f) { fs::remove(f / "scripts/run.py"); },
       {"skill_file_not_found", "the requested installed Skill file is missing"}},
      {"package folder deleted",
       "SKILL.md",
       [](const fs::path& f) { fs::remove_all(f); },
       {"skill_package_invalid", "the installed Skill package is missing"}},
      {"packages folder deleted",
       "SKILL.md",
       [](const fs::path& f) { fs::remove_all(f.parent_path()); },
       {"skill_package_invalid", "the installed Skill package store is unavailable"}},
      {"a link to a file outside",
       "SKILL.md",
       [](const fs::path& f) {
         // The folder is root/packages/<digest>, so "../.." is the library root. The copy there
         // has the same bytes, so only the link leading out of the package fails the read.
         testing::write_file(f / "../../outside.md", "# Reader\nUse it.\n");
         fs::remove(f / "SKILL.md");
         fs::create_symlink(f / "../../outside.md", f / "SKILL.md");
       },
       {"skill_package_invalid", "the installed Skill package path is unsafe"}},
      {"the package folder a link outside",
       "SKILL.md",
       [](const fs::path& f) {
         // The package is moved to root/moved and linked back, so the package folder itself
         // becomes a link.
         const auto moved = f.parent_path().parent_path() / "moved";
         fs::rename(f, moved);
         fs::create_directory_symlink(moved, f);
       },
       {"skill_package_invalid", "the installed Skill package path is unsafe"}},
      {"a FIFO",
       "SKILL.md",
       [](const fs::path& f) {
         // Unlike the folder-wide check, where a FIFO is "unsafe", a read reports a FIFO or a
         // folder in place of a file as unreadable.
         fs::remove(f / "SKILL.md");
         ASSERT_EQ(::mkfifo((f / "SKILL.md").c_str(), 0600), 0);
       },
       {"skill_package_invalid", "an installed Skill file could not be read"}},
      {"a folder",
       "SKILL.md",
       [](const fs::path& f) {
         fs::remove(f / "SKILL.md");
         fs::create_directory(f / "SKILL.md");
       },
       {"skill_package_invalid", "an installed Skill file could not be read"}},
      {"an edited byte",
       "scripts/run.py",
       [](const fs::path& f) { testing::write_file(f / "scripts/run.py", "print('ho')\n"); },
       {"skill_package_invalid", "a Skill package file failed size or SHA-256 verification"}},
      {"grown",
       "scripts/run.py",
       [](const fs::path& f) {
         // Adds 1 MiB after the original bytes, so the size no longer matches the manifest.
         testing::write_file(f / "scripts/run.py", "print('hi')\n" + std::string(1 << 20, '#'));
       },
       {"skill_package_invalid", "a Skill package file failed size or SHA-256 verification"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed skill;
    c.change(skill.folder);
    EXPECT_EQ(error_of(skill.read(c.path)), c.expected);
  }
}

TEST(SkillFileRead, ALinkInsideThePackageToADeclaredFileIsReadThroughIt) {
  Installed skill;
  // Same bytes behind the link: the content check passes, and the path is the resolved one.
  fs::remove(skill.folder / "scripts/run.py");
  testing::write_file(skill.folder / "scripts/real.py", "print('hi')\n");
  // The link target is relative and stays inside scripts/. Compare the link to a file outside the
  // package, which is refused.
  fs::create_symlink("real.py", skill.folder / "scripts/run.py");
  auto read = skill.read("scripts/run.py");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->content, "print('hi')\n");
}

}  // namespace
}  // namespace brim
