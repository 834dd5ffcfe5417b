// Listing and removing installed Skills: key order, shared packages, links left alone, the lock
// between processes and a lock left unusable.
#include "skill_library/installed_skills.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "library_fixture.h"
#include "print_skill_error.h"
#include "skill_library/installed_lock.h"
#include "support/expect.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::LibraryFixture;

// Exercises listing and removal of installed Skills against the fixture's real package folders and
// index file. Listing returns entries sorted by key while the file keeps install order. Removal
// rewrites the index, deletes a package folder only once no remaining entry uses its digest, and
// leaves a linked folder alone. A damaged index stops both calls before anything is deleted.
// Removal waits up to about five seconds for a lock file held by another process; a library-lock
// holder that throws anything but bad_alloc leaves every later call refused.
const SkillError kNotInstalled{"skill_not_installed", "the requested Skill is not installed"};

// Every fixture entry uses this repository prefix, so this rebuilds the key the fixture writes for
// id.
std::string installed_key(std::string_view id) { return "mardelix/brimvellion-skills:" + std::string(id); }

// Reduces entries to their keys so order checks compare plain string lists.
std::vector<std::string> keys(const std::vector<InstalledSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.skill_key);
  return out;
}

TEST(InstalledSkills, ListingIsInKeyOrderAndCreatesNothing) {
  LibraryFixture fixture;
  auto empty = list_installed_skills(fixture.library());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  // Listing an absent library returns nothing and creates no folder.
  EXPECT_FALSE(fs::exists(fixture.root()));

  // alpha sorts before alpha-2 because it is a prefix of it.
  fixture.install({"zeta", "alpha", "mid", "alpha-2"});
  auto listed = list_installed_skills(fixture.library());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(keys(*listed), (std::vector<std::string>{installed_key("alpha"), installed_key("alpha-2"),
                                                     installed_key("mid"), installed_key("zeta")}));
  // The file keeps install order.
  EXPECT_EQ(keys(read_installed_index(fixture.root())->skills),
            (std::vector<std::string>{installed_key("zeta"), installed_key("alpha"), installed_key("mid"),
                                      installed_key("alpha-2")}));
}

TEST(InstalledSkills, RemovingTheOnlySkillLeavesAnEmptyIndexAndNoPackage) {
  LibraryFixture fixture;
  const auto entries = fixture.install({"solo"});
  const auto folder = package_dir(fixture.root(), entries[0].skill.package.digest);
  ASSERT_TRUE(fs::is_directory(folder));

  // Keys match case-sensitively, and an empty key is simply not installed. Neither refusal touches
  // the package folder.
  EXPECT_EQ(error_of(remove_installed_skill(fixture.library(), "mardelix/brimvellion-skills:Solo")),
            kNotInstalled);
  EXPECT_EQ(error_of(remove_installed_skill(fixture.library(), "")), kNotInstalled);
  EXPECT_TRUE(fs::is_directory(folder));

  auto remaining = remove_installed_skill(fixture.library(), installed_key("solo"));
  ASSERT_TRUE(remaining) << remaining.error().message;
  EXPECT_TRUE(remaining->empty());
  // The rewritten index has the same layout the writer gives an empty index.
  EXPECT_EQ(testing::read_file(fixture.index_path()), "{\n  \"version\": 1,\n  \"skills\": []\n}");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(error_of(remove_installed_skill(fixture.library(), installed_key("solo"))), kNotInstalled);
}

TEST(InstalledSkills, ASharedPackageStaysUntilItsLastSkillIsRemoved) {
  LibraryFixture fixture;
  // Two Skills whose packages hold the same files share one folder.
  const auto files = testing::sample_skill_files("shared");
  // The same files give the same digest, so package_entry writes the folder once and both entries
  // point to it.
  auto first = fixture.package_entry("first", files);
  auto second = fixture.package_entry("second", files);
  auto other = fixture.package_entry("other", testing::sample_skill_files("other"));
  ASSERT_EQ(first.skill.package.digest, second.skill.package.digest);
  // The file order differs from key order, so the returned list and the file can be told apart.
  fixture.write_index({second, other, first});
  const auto folder = package_dir(fixture.root(), first.skill.package.digest);

  auto after_first = remove_installed_skill(fixture.library(), installed_key("first"));
  ASSERT_TRUE(after_first) << after_first.error().message;
  EXPECT_EQ(keys(*after_first), (std::vector<std::string>{installed_key("other"), installed_key("second")}));
  // second still uses this digest, so the folder stays.
  EXPECT_TRUE(fs::is_directory(folder));
  // The others keep their file order.
  EXPECT_EQ(keys(read_installed_index(fixture.root())->skills),
            (std::vector<std::string>{installed_key("second"), installed_key("other")}));

  auto after_second = remove_installed_skill(fixture.library(), installed_key("second"));
  ASSERT_TRUE(after_second) << after_second.error().message;
  EXPECT_EQ(keys(*after_second), (std::vector<std::string>{installed_key("other")}));
  // No entry uses the digest any more, so the folder goes, while other's folder stays.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_directory(package_dir(fixture.root(), other.skill.package.digest)));
}

TEST(InstalledSkills, APackageFolderThatIsALinkIsLeftAlone) {
  LibraryFixture fixture;
  const auto entries = fixture.install({"linked"});
  const auto folder = package_dir(fixture.root(), entries[0].skill.package.digest);
  const auto elsewhere = fixture.root().parent_path() / "elsewhere";
  // The package folder becomes a link to a folder outside the library.
  fs::rename(folder, elsewhere);
  fs::create_directory_symlink(elsewhere, folder);

  auto remaining = remove_installed_skill(fixture.library(), installed_key("linked"));
  ASSERT_TRUE(remaining) << remaining.error().message;
  // Removal deletes neither the link nor the files it points to.
  EXPECT_TRUE(fs::is_symlink(folder));
  EXPECT_TRUE(fs::exists(elsewhere / "SKILL.md"));
}

TEST(InstalledSkills, ADamagedIndexStopsBothAndNothingIsDeleted) {
  LibraryFixture fixture;
  const auto entries = fixture.install({"a"});
  // Truncated JSON, so the index cannot be parsed.
  testing::write_file(fixture.index_path(), "{\"version\": 1, \"skills\": [}");
  const SkillError invalid{"skill_library_unavailable", "installed Skill metadata is invalid"};
  EXPECT_EQ(error_of(list_installed_skills(fixture.library())), invalid);
  EXPECT_EQ(error_of(remove_installed_skill(fixture.library(), installed_key("a"))), invalid);
  // The removal failed before deleting anything.
  EXPECT_TRUE(fs::is_directory(package_dir(fixture.root(), entries[0].skill.package.digest)));
}

// Holds the flock on skills/.installed.lock in a child process until released.
class ForeignIndexLock {
 public:
  // Forks a child that opens the lock file, flocks it, reports 'L' or 'E' through the ready pipe,
  // then blocks reading the release pipe. The parent keeps only the write end of the release pipe.
  // Closing it gives the child end-of-file, and the child exits and drops the lock.
  explicit ForeignIndexLock(const fs::path& root) {
    const std::string path = (root / ".installed.lock").string();
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const char status = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
      (void)!::write(ready[1], &status, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char status = 0;
    // True only when exactly one 'L' byte arrived. If the child died first, read returns 0 and
    // holding_ stays false.
    holding_ = ::read(ready[0], &status, 1) == 1 && status == 'L';
    ::close(ready[0]);
  }
  ~ForeignIndexLock() { release(); }

  bool holding() const { return holding_; }
  // Setting pid_ to -1 makes a second call do nothing. The thread below releases first, and the
  // destructor runs later, after that thread has been joined.
  void release() {
    if (pid_ <= 0) return;
    ::close(release_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool holding_ = false;
};

TEST(InstalledSkills, RemovalWaitsForAnotherProcessThenGivesUpAfterFiveSeconds) {
  LibraryFixture fixture;
  fixture.install({"a", "b"});
  const std::string before = testing::read_file(fixture.index_path());
  ForeignIndexLock foreign(fixture.root());
  ASSERT_TRUE(foreign.holding());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(remove_installed_skill(fixture.library(), installed_key("a"))),
            (SkillError{"skill_library_unavailable",
                        "installed Skill metadata is locked by another process"}));
  // 4900 ms leaves a little clock slack under the five-second wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  EXPECT_EQ(testing::read_file(fixture.index_path()), before);
  // Reading needs no lock between processes.
  EXPECT_TRUE(list_installed_skills(fixture.library()));

  // Released while a removal waits: the removal goes ahead.
  std::jthread releaser([&] {
    // 200 ms falls well inside the five-second wait, so the removal is already blocked when the
    // lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    foreign.release();
  });
  auto remaining = remove_installed_skill(fixture.library(), installed_key("a"));
  ASSERT_TRUE(remaining) << remaining.error().message;
  EXPECT_EQ(keys(*remaining), (std::vector<std::string>{installed_key("b")}));
}

TEST(InstalledSkills, TheLockFileIsMadePrivateOnFirstNeedAndNeverALink) {
  LibraryFixture fixture;
  fixture.install({"a", "b"});
  ASSERT_TRUE(remove_installed_skill(fixture.library(), installed_key("a")));
  const auto lock_file = fixture.root() / ".installed.lock";
  // The lock file is created with mode 0600.
  EXPECT_EQ(fs::status(lock_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  fs::remove(lock_file);
  // The link's target does not exist.
  fs::create_symlink(fixture.root() / "elsewhere", lock_file);
  EXPECT_EQ(error_of(remove_installed_skill(fixture.library(), installed_key("b"))),
            (SkillError{"skill_library_unavailable", "could not lock installed Skill metadata"}));
  // The lock is not created through the link.
  EXPECT_FALSE(fs::exists(fixture.root() / "elsewhere"));
}

TEST(InstalledSkills, IndexLockHasOneHolderAtATime) {
  LibraryFixture fixture;
  fixture.install({"a"});
  auto held = lock_installed_index(fixture.root());
  ASSERT_TRUE(held) << held.error().message;
  // Each taking opens the file anew, so a second holder waits even in this process.
  EXPECT_EQ(error_of(lock_installed_index(fixture.root(), std::chrono::milliseconds(100))),
            (SkillError{"skill_library_unavailable",
                        "installed Skill metadata is locked by another process"}));
  EXPECT_EQ(error_of(lock_installed_index(fixture.root() / "missing")),
            (SkillError{"skill_library_unavailable", "could not lock installed Skill metadata"}));
  // Locking under a missing root fails and creates nothing.
  EXPECT_FALSE(fs::exists(fixture.root() / "missing"));
}

TEST(InstalledSkills, ALockLeftByAFailedHolderRefusesEveryLaterCall) {
  LibraryFixture fixture;
  fixture.install({"a"});
  // Running out of memory is not a failed holder: the lock stays usable.
  auto out_of_memory = with_skill_library_lock(
      fixture.library(), []() -> SkillResult<void> { throw std::bad_alloc(); });
  // bad_alloc is turned into an "out of memory" error, and later calls still work.
  EXPECT_EQ(error_of(out_of_memory), (SkillError{"skill_library_unavailable", "out of memory"}));
  EXPECT_TRUE(list_installed_skills(fixture.library()));

  auto failed = with_skill_library_lock(
      fixture.library(), []() -> SkillResult<void> { throw std::runtime_error("holder failed"); });
  const SkillError unavailable{"skill_library_unavailable",
                               "the Skill Library lock is unavailable"};
  // Any other exception makes the library lock refuse every later call: listing, removal and
  // taking the lock directly.
  EXPECT_EQ(error_of(failed), unavailable);
  EXPECT_EQ(error_of(list_installed_skills(fixture.library())), unavailable);
  EXPECT_EQ(error_of(remove_installed_skill(fixture.library(), installed_key("a"))), unavailable);
  EXPECT_EQ(error_of(lock_skill_library(fixture.library())), unavailable);
  // The refused removal left the package folder in place.
  EXPECT_TRUE(fs::exists(package_dir(
      fixture.root(), read_installed_index(fixture.root())->skills.at(0).skill.package.digest)));
}

}  // namespace
}  // namespace brim
