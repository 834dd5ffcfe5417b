#include "storage/project_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/expect.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::ForeignLockHolder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const CoreError kOwned{"project_owned",
                       "the project is already open in another Brimvellion process"};

class ProjectLockTest : public ::testing::Test {
 protected:
  fs::path lock_file() const { return dir_ / ".brimvellion.lock"; }
  ino_t lock_inode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(lock_file().c_str(), &st), 0);
    return st.st_ino;
  }
  static bool close_on_exec(const ProjectLock& lock) {
    return (::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC) != 0;
  }

  TempDir dir_;
};

TEST_F(ProjectLockTest, ThisProcessHoldsTheLockUntilItIsDropped) {
  std::optional<ProjectLock> held;
  {
    auto lock = acquire_project_lock(dir_.path(), HoldKind::kOwner);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(close_on_exec(*lock));
    held.emplace(std::move(*lock));
  }
  EXPECT_TRUE(fs::is_regular_file(lock_file()));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  const ino_t inode = lock_inode();

  // The lock belongs to the open file: a second acquisition in this process is refused too.
  auto again = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kOwned);

  ForeignLockHolder foreign(dir_.path());
  EXPECT_FALSE(foreign.holding());
  EXPECT_EQ(foreign.report(), "project_owned: " + kOwned.message);

  held.reset();
  auto after = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(lock_inode(), inode) << "the lock file is kept, never recreated";
}

TEST_F(ProjectLockTest, AnotherProcessHoldsTheLock) {
  // A lock file left by an earlier run is simply opened again.
  write_file(lock_file(), "");
  const ino_t inode = lock_inode();

  ForeignLockHolder foreign(dir_.path());
  ASSERT_TRUE(foreign.holding()) << foreign.report();
  auto refused = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOwned);
  EXPECT_EQ(lock_inode(), inode);
  EXPECT_EQ(fs::file_size(lock_file()), 0u);

  foreign.release();
  auto lock = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock_inode(), inode);
}

TEST_F(ProjectLockTest, RetainedCopyKeepsTheLock) {
  auto lock = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_TRUE(lock) << lock.error().message;
  auto copy = retain_project_lock(*lock);
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_NE(copy->fd(), lock->fd());
  EXPECT_TRUE(close_on_exec(*copy)) << "no child process may inherit the lock";

  *lock = ProjectLock();  // the project is closed while a generation still runs
  EXPECT_EQ(error_of(acquire_project_lock(dir_.path(), HoldKind::kOwner)), kOwned);
  {
    ForeignLockHolder foreign(dir_.path());
    EXPECT_FALSE(foreign.holding());
  }

  *copy = ProjectLock();
  EXPECT_TRUE(acquire_project_lock(dir_.path(), HoldKind::kOwner));
  EXPECT_TRUE(fs::exists(lock_file()));
}

TEST_F(ProjectLockTest, RetainWithoutAHandleFails) {
  auto copy = retain_project_lock(ProjectLock());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), core_error("project_lock_failed",
                                     "could not retain project lock for generation: Bad file "
                                     "descriptor (os error 9)"));
}

// Whatever stands in place of the lock file is refused without being followed, created or
// waited on.
TEST_F(ProjectLockTest, RefusesALockFileThatIsNotARegularFile) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& lock, const fs::path& target);
    CoreError error;
  };
  const std::vector<Case> cases = {
      {"folder",
       [](const fs::path& l, const fs::path&) { fs::create_directory(l); },
       {"invalid_project", "project lock must be a regular file"}},
      {"link to nothing",
       [](const fs::path& l, const fs::path& t) { fs::create_symlink(t, l); },
       {"invalid_project", "project lock must not be a symlink"}},
      {"link to a file",
       [](const fs::path& l, const fs::path& t) {
         write_file(t, "target");
         fs::create_symlink(t, l);
       },
       {"invalid_project", "project lock must not be a symlink"}},
      {"link to a folder",
       [](const fs::path& l, const fs::path& t) {
         fs::create_directory(t);
         fs::create_symlink(t, l);
       },
       {"invalid_project", "project lock must not be a symlink"}},
      {"fifo",
       [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); },
       {"project_lock_failed", "project lock is not a regular file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path project = dir / "project";
    const fs::path target = dir / "target";
    fs::create_directory(project);
    const fs::path lock = project / ".brimvellion.lock";
    c.make(lock, target);
    const bool target_existed = fs::exists(target);

    auto acquired = acquire_project_lock(project, HoldKind::kOwner);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), c.error);
    EXPECT_EQ(fs::exists(target), target_existed) << "a link target is never created";
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), "target");
      // Nor locked: the target can still be locked by another open.
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      ::close(fd);
    }
  }
}

TEST_F(ProjectLockTest, MissingProjectFolder) {
  auto lock = acquire_project_lock(dir_ / "missing", HoldKind::kOwner);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), core_error("project_lock_failed",
                                     "could not create project lock: No such file or directory (os "
                                     "error 2)"));
}

TEST_F(ProjectLockTest, RacingAcquisitionsHaveOneWinner) {
  constexpr int kThreads = 8;
  std::vector<std::optional<Result<ProjectLock>>> results(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i].emplace(acquire_project_lock(dir_.path(), HoldKind::kOwner));
      });
    }
  }
  int winners = 0;
  for (const auto& r : results) {
    const Result<ProjectLock>& result = r.value();
    if (result.has_value()) {
      ++winners;
    } else {
      EXPECT_EQ(result.error(), kOwned);
    }
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace brim
