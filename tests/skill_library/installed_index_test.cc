// installed.json: every check of the reader on a damaged file, the file's layout, and writes that
// fail without touching what was there.
#include "skill_library/installed_index.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "library_fixture.h"
#include "print_skill_error.h"
#include "support/expect.h"
#include "support/forked_child.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

// Checks the reader and writer of the installed-Skills index file. Each damaged variant starts
// from entries the fixture really installed, then changes either the records or the serialized
// text, writes the bytes straight to disk and reads them back. Every refused read must return a
// skill_library_unavailable error with a fixed message and leave the file's bytes unchanged. Other
// tests cover the exact indented layout, the size limit, refusal of links, folders and FIFOs,
// private folder creation, a folder flush that fails after a successful rename, and agreement of
// the compact, indented and JSON-value forms of one entry.
SkillError unavailable(std::string message) {
  return SkillError{"skill_library_unavailable", std::move(message)};
}

// In the table below these messages split three groups: text that does not parse or has the wrong
// shape, an entry whose package identity fails, and an entry whose record fields break a rule.
const SkillError kInvalid = unavailable("installed Skill metadata is invalid");
const SkillError kIdentity =
    unavailable("installed Skill metadata contains an invalid package identity");
const SkillError kRecord =
    unavailable("installed Skill metadata contains an invalid package record");

// A damage done to the entries (as records) or to the file's text.
struct Damage {
  std::string name;
  // Each row sets entries, text or neither (the baseline), never both. entries runs on the records
  // before serialization and text runs on the serialized string after it.
  std::function<void(std::vector<InstalledSkill>&)> entries;
  std::function<void(std::string&)> text;
  std::optional<SkillError> expected;  // nullopt: still read
};

// Always edits the first entry, which is alpha in the loop below. at() throws if the list is
// empty.
std::function<void(std::vector<InstalledSkill>&)> on_entry(
    std::function<void(InstalledSkill&)> change) {
  return [change](std::vector<InstalledSkill>& entries) { change(entries.at(0)); };
}

// Replaces only the first match. When the pattern is absent, ASSERT_NE fails the test and returns
// from this helper, so a stale pattern shows up instead of silently testing an undamaged file.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Rows whose expected value is nullopt record what the reader tolerates. Every other row names
// exactly one rejection.
TEST(InstalledSkillIndex, ReaderRefusesEachKindOfDamage) {
  const std::vector<Damage> damages = {
      {"as written", {}, {}, std::nullopt},
      {"empty file", {}, [](std::string& t) { t.clear(); }, kInvalid},
      {"byte-order mark", {}, [](std::string& t) { t = "\xEF\xBB\xBF" + t; }, kInvalid},
      {"trailing text", {}, [](std::string& t) { t += "x"; }, kInvalid},
      {"trailing white space", {}, [](std::string& t) { t += " \r\n\t\n"; }, std::nullopt},
      {"not JSON", {}, [](std::string& t) { t = "{version: 1}"; }, kInvalid},
      {"no version", {}, [](std::string& t) { replace_once(t, "\"version\": 1,", ""); }, kInvalid},
      {"version 2",
       {},
       [](std::string& t) { replace_once(t, "\"version\": 1", "\"version\": 2"); },
       unavailable("installed Skill metadata uses an unsupported version")},
      {"version 0",
       {},
       [](std::string& t) { replace_once(t, "\"version\": 1", "\"version\": 0"); },
       unavailable("installed Skill metadata uses an unsupported version")},
      {"version 1.0",
       {},
       [](std::string& t) { replace_once(t, "\"version\": 1", "\"version\": 1.0"); },
       kInvalid},
      {"version -1",
       {},
       [](std::string& t) { replace_once(t, "\"version\": 1", "\"version\": -1"); },
       kInvalid},
      {"version repeated",
       {},
       [](std::string& t) { replace_once(t, "\"version\": 1", "\"version\": 1, \"version\": 1"); },
       kInvalid},
      {"skills null",
       {},
       [](std::string& t) { t = R"({"version": 1, "skills": null})"; },
       kInvalid},
      {"no skills", {}, [](std::string& t) { t = R"({"version": 1})"; }, kInvalid},
      {"positional form", {}, [](std::string& t) { t = R"([1, []])"; }, std::nullopt},
      {"an extra key in an entry",
       {},
       [](std::string& t) {
         // The first "installedAt" belongs to the first entry, so only that entry gains the
         // unknown member.
         replace_once(t, "\"installedAt\"", "\"extra\": [1], \"installedAt\"");
       },
       std::nullopt},
      {"an entry without installedAt",
       {},
       [](std::string& t) {
         // The pattern includes the trailing comma, so removing it leaves well-formed JSON that
         // simply lacks the required member.
         replace_once(t, "\"installedAt\": \"2024-05-01T09:30:00.000Z\",", "");
       },
       kInvalid},
      {"installedAt not a time",
       on_entry([](InstalledSkill& e) { e.installed_at = "soon"; }),
       {},
       std::nullopt},
      {"a foreign repository",
       on_entry([](InstalledSkill& e) {
         // The key is rewritten along with the repository so the two still agree. The refusal
         // therefore comes from the repository alone and is reported as an identity error, not a
         // record error.
         e.repository = "someone/else";
         e.skill_key = "someone/else:" + e.skill.id;
       }),
       {},
       kIdentity},
      {"a broken manifest",
       on_entry([](InstalledSkill& e) { e.skill.package.total_bytes += 1; }),
       {},
       kIdentity},
      {"name differs from id",
       on_entry([](InstalledSkill& e) { e.skill.name = "other"; }),
       {},
       kIdentity},
      {"status unknown",
       on_entry([](InstalledSkill& e) { e.skill.status = "retired"; }),
       {},
       kIdentity},
      {"key of another id",
       on_entry([](InstalledSkill& e) { e.skill_key = "mardelix/brimvellion-skills:other"; }),
       {},
       kRecord},
      {"commit in capitals",
       on_entry([](InstalledSkill& e) { e.source_commit[0] = 'A'; }),
       {},
       kRecord},
      {"commit short",
       on_entry([](InstalledSkill& e) { e.source_commit.pop_back(); }),
       {},
       kRecord},
      {"empty version",
       on_entry([](InstalledSkill& e) { e.skill.version = ""; }),
       {},
       std::nullopt},
      {"version 1.2", on_entry([](InstalledSkill& e) { e.skill.version = "1.2"; }), {}, kRecord},
      {"no bundle",
       on_entry([](InstalledSkill& e) { e.skill.package.bundle.reset(); }),
       {},
       std::nullopt},
      // A Skill installed before catalogs refused such paths stays listable and removable.
      {"paths a catalog refuses now",
       on_entry([](InstalledSkill& e) {
         // Includes a repeated slash, a dot segment, and "a" listed both as a file and as the
         // parent of a/b.
         std::vector<testing::PackageFileSpec> files = {
             {"SKILL.md", "x"}, {"a", "y"}, {"a/b", "z"}, {"n//m", "w"}, {"n/./o", "v"}};
         // The manifest is built from these files, so unlike the broken-manifest row its totals
         // stay consistent.
         e.skill.package = testing::package_manifest(files);
       }),
       {},
       std::nullopt},
      {"the same key twice",
       [](std::vector<InstalledSkill>& entries) { entries.push_back(entries.at(0)); },
       {},
       kRecord},
      // The identity of a later entry is checked before the key of an earlier one repeats.
      {"a repeated key after a broken identity",
       [](std::vector<InstalledSkill>& entries) {
         entries.push_back(entries.at(0));
         // Only the copy breaks the rule that name equals id.
         entries.back().skill.name = "x";
       },
       {},
       kIdentity},
  };
  LibraryFixture fixture;
  // Both entries have real package folders on disk, so every row starts from records that pass.
  const auto installed = fixture.install({"alpha", "beta"});
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Each row gets a fresh copy so one row's edits never reach the next.
    auto entries = installed;
    if (damage.entries) damage.entries(entries);
    // Text edits match against this writer's exact layout, for example the "\"version\": 1," with
    // its trailing comma.
    std::string text = serialize_installed_index(InstalledIndex{1, entries});
    if (damage.text) damage.text(text);
    // Bypasses the index writer so the damaged bytes land on disk as they are.
    testing::write_file(fixture.index_path(), text);
    auto read = read_installed_index(fixture.root());
    if (damage.expected) {
      EXPECT_EQ(error_of(read), *damage.expected);
      // Never repaired: the file is as it was.
      EXPECT_EQ(testing::read_file(fixture.index_path()), text);
    } else {
      EXPECT_TRUE(read) << read.error().message;
    }
  }
}

// Success must be reported on stdout, the flush failure as exactly one line on stderr, and the new
// text must be on disk.
TEST(InstalledSkillIndex, AFailedFolderFlushAfterTheRenameIsASuccessToldOnStandardError) {
  LibraryFixture fixture;
  const auto entries = fixture.install({"alpha", "beta"});
  // Holds only beta's entry, so the new text differs from the two-entry file already there and the
  // final comparison proves the rename happened.
  const std::string text = serialize_installed_index(InstalledIndex{1, {entries[1]}});
  // Just before the rename no new descriptor can be opened, so the folder's flush fails after
  // the rename went through. In a child, so the limit stays there.
  const testing::ForkedOutcome child = testing::run_forked([&] {
    // Saved so the limit can be restored once the write returns.
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    auto written = write_installed_index_text(fixture.root(), text, []() -> MsgResult<void> {
      // dup returns the lowest free descriptor number. Example: with 0 to 5 open it returns 6,
      // which is closed again, and the soft limit becomes 6. Descriptors 0 to 5 still work, but
      // every later open fails with EMFILE.
      const int lowest_free = ::dup(0);
      ::close(lowest_free);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // Only the soft limit is lowered. The hard limit stays, so the setrlimit after the write can
      // raise the soft limit back.
      limit.rlim_cur = static_cast<rlim_t>(lowest_free);
      ::setrlimit(RLIMIT_NOFILE, &limit);
      return {};
    });
    ::setrlimit(RLIMIT_NOFILE, &before);
    // The parent tells success from failure by stdout alone.
    std::printf("%s\n", written ? "written" : written.error().message.c_str());
    // Moves the line out of the stdio buffer before the child ends.
    std::fflush(stdout);
  });
  ASSERT_TRUE(child.ended);
  EXPECT_EQ(child.out, "written\n");
  EXPECT_TRUE(child.err.starts_with(
      "skill library: could not flush the Skills folder: Too many open files"))
      << child.err;
  // A single newline shows the flush failure is reported once, not repeated.
  EXPECT_EQ(std::count(child.err.begin(), child.err.end(), '\n'), 1);
  EXPECT_EQ(testing::read_file(fixture.index_path()), text);
}

// With no library folder, the reader returns the default index and creates nothing.
TEST(InstalledSkillIndex, NoFileIsTheEmptyIndex) {
  LibraryFixture fixture;
  auto read = read_installed_index(fixture.root());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, InstalledIndex{});
  EXPECT_FALSE(fs::exists(fixture.root()));
}

TEST(InstalledSkillIndex, SizeIsLimitedTo4MiB) {
  LibraryFixture fixture;
  const std::string text = serialize_installed_index(InstalledIndex{1, fixture.install({"a"})});
  // 4 MiB is 4'194'304 bytes. The text is padded with spaces to exactly that size, which must read
  // because trailing white space is allowed; one more byte is refused. Example: with 600 bytes of
  // text, 4'193'704 spaces are added.
  const std::size_t limit = 4'194'304;
  testing::write_file(fixture.index_path(), text + std::string(limit - text.size(), ' '));
  EXPECT_TRUE(read_installed_index(fixture.root()));
  testing::write_file(fixture.index_path(), text + std::string(limit + 1 - text.size(), ' '));
  EXPECT_EQ(error_of(read_installed_index(fixture.root())),
            unavailable("installed Skill metadata is too large"));
}

TEST(InstalledSkillIndex, OnlyARegularFileIsRead) {
  {
    LibraryFixture fixture;
    fixture.install({"a"});
    // The real file is moved aside and replaced by a relative link to it. The link resolves, so
    // the refusal comes from the link itself.
    fs::rename(fixture.index_path(), fixture.root() / "real.json");
    fs::create_symlink("real.json", fixture.index_path());
    const SkillError link = unavailable("installed Skill metadata must not be a symlink");
    EXPECT_EQ(error_of(read_installed_index(fixture.root())), link);
    // The writer refuses too and leaves the link in place instead of replacing it.
    EXPECT_EQ(error_of(write_installed_index(fixture.root(), InstalledIndex{})), link);
    EXPECT_TRUE(fs::is_symlink(fixture.index_path()));
  }
  {
    LibraryFixture fixture;
    // A non-empty folder at the index path. The reader refuses it, and the writer fails at
    // activation without removing the folder.
    fs::create_directories(fixture.index_path() / "inside");
    EXPECT_EQ(error_of(read_installed_index(fixture.root())),
              unavailable("installed Skill metadata is not a file"));
    EXPECT_EQ(error_of(write_installed_index(fixture.root(), InstalledIndex{})),
              unavailable("could not activate installed Skill metadata"));
    EXPECT_TRUE(fs::is_directory(fixture.index_path() / "inside"));
    // A failed write must leave no temporary file behind in the library folder.
    for (const auto& entry : fs::directory_iterator(fixture.root())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
    }
  }
  {
    LibraryFixture fixture;
    // The library root is a regular file. Inspection fails with its own error rather than being
    // read as an empty index.
    testing::write_file(fixture.root(), "a file where the folder should be");
    EXPECT_EQ(error_of(read_installed_index(fixture.root())),
              unavailable("could not inspect installed Skill metadata"));
  }
  {
    // Nobody ever writes into this FIFO: a reader that opened it blocking would hang here.
    LibraryFixture fixture;
    // Made by hand because no install ran, and mkfifo needs the parent folder to exist.
    fs::create_directories(fixture.root());
    ASSERT_EQ(::mkfifo(fixture.index_path().c_str(), 0600), 0);
    EXPECT_EQ(error_of(read_installed_index(fixture.root())),
              unavailable("installed Skill metadata is not a file"));
  }
}

TEST(InstalledSkillIndex, WrittenIndentedWithTheSkillEightSpacesDeep) {
  LibraryFixture fixture;
  // An empty index keeps its empty skills array on one line and has no newline after the closing
  // brace.
  fixture.write_index({});
  EXPECT_EQ(testing::read_file(fixture.index_path()), "{\n  \"version\": 1,\n  \"skills\": []\n}");

  // beta goes in before alpha, so beta appearing first shows the file keeps install order, not key
  // order.
  const auto entries = fixture.install({"beta", "alpha"});
  const std::string text = testing::read_file(fixture.index_path());
  EXPECT_TRUE(
      text.starts_with("{\n"
                       "  \"version\": 1,\n"
                       "  \"skills\": [\n"
                       "    {\n"
                       "      \"skillKey\": \"mardelix/brimvellion-skills:beta\",\n"
                       "      \"repository\": \"mardelix/brimvellion-skills\",\n"
                       "      \"sourceCommit\": \"0123456789abcdef0123456789abcdef01234567\",\n"
                       "      \"installedAt\": \"2024-05-01T09:30:00.000Z\",\n"
                       "      \"skill\": {\n"
                       "        \"id\": \"beta\",\n"
                       "        \"name\": \"beta\",\n"))
      << text;
  // Arrays inside the skill object sit ten spaces deep, two more than the skill's own members.
  EXPECT_NE(text.find("\n        \"capabilities\": [\n          \"image\"\n        ],\n"),
            std::string::npos);
  // An empty array such as zh stays on one line.
  EXPECT_NE(text.find("\n        \"outputs\": {\n          \"en\": [\n            \"an image\"\n"
                      "          ],\n          \"zh\": []\n        },\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n    }\n  ]\n}")) << text;
  // File order is install order.
  auto read = read_installed_index(fixture.root());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->skills, entries);
}

TEST(InstalledSkillIndex, WritesMakeThePrivateFoldersAndRefuseUnsafeOnes) {
  {
    testing::FakeHome home;
    const auto root = home.app_data() / "skills";
    // With umask 022 new folders would be readable by group and others. The writer must still
    // leave the app data folder owner-only. The mask is restored before asserting so a failure
    // cannot leak it.
    const mode_t old_mask = ::umask(022);
    auto written = write_installed_index(root, InstalledIndex{});
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(fs::status(home.app_data()).permissions() & fs::perms::all, fs::perms::owner_all);
    // packages and staging are created even for an empty index.
    EXPECT_TRUE(fs::is_directory(root / "packages"));
    EXPECT_TRUE(fs::is_directory(root / "staging"));
  }
  {
    LibraryFixture fixture;
    fixture.install({"a"});
    fs::remove_all(fixture.root() / "packages");
    // A regular file where packages belongs makes folder creation fail before the index is
    // touched.
    testing::write_file(fixture.root() / "packages", "not a folder");
    const std::string before = testing::read_file(fixture.index_path());
    EXPECT_EQ(error_of(write_installed_index(fixture.root(), InstalledIndex{})),
              unavailable("could not create the Skill Library directory"));
    EXPECT_EQ(testing::read_file(fixture.index_path()), before);
  }
  {
    // skills/ as a link to a folder elsewhere: readable through the link, never written through it.
    LibraryFixture fixture;
    const auto entries = fixture.install({"a"});
    // The real folder sits next to root, and root becomes a link to it.
    const auto real = fixture.root().parent_path() / "skills-real";
    fs::rename(fixture.root(), real);
    fs::create_directory_symlink(real, fixture.root());
    auto read = read_installed_index(fixture.root());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->skills, entries);
    EXPECT_EQ(error_of(write_installed_index(fixture.root(), InstalledIndex{})),
              unavailable("the Skill Library directory is unsafe"));
  }
}

TEST(InstalledSkillIndex, ThreeFormsOfAnEntryCarryTheSameMembers) {
  LibraryFixture fixture;
  const auto entry = fixture.install({"a"}).at(0);
  CompactWriter compact;
  // The compact form writes its members in a fixed order: skillKey, repository, sourceCommit,
  // installedAt, then skill.
  serialize_installed_skill_compact(compact, entry);
  EXPECT_TRUE(compact.text().starts_with(
      R"({"skillKey":"mardelix/brimvellion-skills:a","repository":"mardelix/brimvellion-skills",)"
      R"("sourceCommit":"0123456789abcdef0123456789abcdef01234567",)"
      R"("installedAt":"2024-05-01T09:30:00.000Z","skill":{"id":"a",)"));
  const auto value = serialize_installed_skill_value(entry);
  std::vector<std::string> keys;
  // An nlohmann object keeps its keys in sorted order, so this list checks which members exist,
  // not the order they are written in.
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"installedAt", "repository", "skill", "skillKey",
                                            "sourceCommit"}));
  // Parsing the compact text gives back the same value, so both forms carry the same members and
  // values.
  EXPECT_EQ(nlohmann::json::parse(compact.text()), value);
  EXPECT_EQ(installed_skills_compact({}), "[]");
  // The list form is the compact entries joined by commas inside brackets, with no spaces.
  EXPECT_EQ(installed_skills_compact({entry, entry}),
            "[" + compact.text() + "," + compact.text() + "]");
}

}  // namespace
}  // namespace brim
