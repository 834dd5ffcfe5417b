/*
 * Tests the per-folder project lock, a lock on a file kept inside the project folder. Within one
 * process, a shared ProjectLockTable joins every further hold on a folder to one descriptor and
 * one LineageWriteGate, counting holds by kind. An owner hold refuses another owner or search,
 * while generation holds come only from retain_project_lock on an existing hold and outlast the
 * owner's close. Only when the last hold of any kind ends is the lock released, the descriptor
 * closed and the gate dropped; ForeignLockHolder plays another process trying the same lock.
 */
#include "storage/project_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "storage/project_lock_table.h"
#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::ForeignLockHolder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The refusal every blocked acquisition must return, whether the holder is this process or
// another.
const CoreError kOwned{"project_owned",
                       "the project is already open in another Brimvellion process"};

class ProjectLockTest : public ::testing::Test {
 protected:
  // The lock file sits directly in the project folder under one fixed hidden name.
  fs::path lock_file() const { return dir_ / ".brimvellion.lock"; }
  // Uses lstat so a link would report its own inode; comparing inodes shows whether the lock file
  // was kept or replaced.
  ino_t lock_inode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(lock_file().c_str(), &st), 0);
    return st.st_ino;
  }
  // Counts this process's open descriptors by listing /proc/self/fd; tests compare two counts, so
  // any descriptor the listing itself uses cancels out.
  static std::size_t open_descriptor_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                                  fs::directory_iterator()));
  }
  // Reads FD_CLOEXEC on the hold's descriptor; when it is set, the descriptor, and with it the
  // lock, is not passed on across exec.
  static bool close_on_exec(const ProjectLock& lock) {
    return (::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC) != 0;
  }

  TempDir dir_;
};

TEST_F(ProjectLockTest, ThisProcessHoldsTheLockUntilItIsDropped) {
  std::optional<ProjectLock> held;
  {
    // The hold is moved out of its Result into held, so it outlives this block, and the move must
    // not release it.
    auto lock = acquire_project_lock(dir_.path(), HoldKind::kOwner);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(close_on_exec(*lock));
    held.emplace(std::move(*lock));
  }
  // Acquiring creates the lock file empty and leaves it in place.
  EXPECT_TRUE(fs::is_regular_file(lock_file()));
  EXPECT_EQ(fs::file_size(lock_file()), 0u);
  const ino_t inode = lock_inode();

  // The lock belongs to the open file: a second acquisition in this process is refused too.
  auto again = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kOwned);

  // Another process is refused too, and its report joins the code and message of kOwned.
  ForeignLockHolder foreign(dir_.path());
  EXPECT_FALSE(foreign.holding());
  EXPECT_EQ(foreign.report(), "project_owned: " + kOwned.message);

  // Ending the only hold frees the lock; the next acquisition reopens the same file, as the inode
  // check shows.
  held.reset();
  auto after = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(lock_inode(), inode) << "the lock file is kept, never recreated";
}

TEST_F(ProjectLockTest, AnotherProcessHoldsTheLock) {
  // A lock file left by an earlier run is simply opened again.
  write_file(lock_file(), "");
  // Taken before the foreign holder, to show that neither the refusal nor the later acquisition
  // replaces the file.
  const ino_t inode = lock_inode();

  ForeignLockHolder foreign(dir_.path());
  ASSERT_TRUE(foreign.holding()) << foreign.report();
  // A refused acquisition leaves the file as it was: same inode and still empty.
  auto refused = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOwned);
  EXPECT_EQ(lock_inode(), inode);
  EXPECT_EQ(fs::file_size(lock_file()), 0u);

  // Once the other holder lets go, this process takes the lock on the same file.
  foreign.release();
  auto lock = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock_inode(), inode);
}

TEST_F(ProjectLockTest, RetainedHoldsKeepTheLockUntilTheLastHoldOfAnyKindEnds) {
  // Reads the owner and generation counts the process-wide table keeps for this folder.
  const auto counts = [&] { return ProjectLockTable::instance().counts(dir_.path()); };
  auto lock = acquire_project_lock(dir_.path(), HoldKind::kOwner);
  ASSERT_TRUE(lock) << lock.error().message;
  // The baseline is taken with the owner open, so retaining must add no descriptor and the final
  // release must remove exactly one.
  const std::size_t open_files = open_descriptor_count();
  auto first = retain_project_lock(*lock);
  ASSERT_TRUE(first) << first.error().message;
  auto second = retain_project_lock(*first);  // a retained hold can be retained again
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(open_descriptor_count(), open_files) << "no new descriptor";
  // A retained hold shares the owner's descriptor and is of kind kGeneration.
  EXPECT_EQ(first->fd(), lock->fd());
  EXPECT_EQ(first->kind(), HoldKind::kGeneration);
  EXPECT_EQ(second->write_gate(), lock->write_gate()) << "one gate per folder";
  EXPECT_TRUE(close_on_exec(*first)) << "no child process may inherit the lock";
  EXPECT_EQ(counts().owners, 1u);
  EXPECT_EQ(counts().generations, 2u);
  // A weak pointer watches the shared gate without keeping it alive, so its expiry shows when the
  // table entry is dropped.
  std::weak_ptr<LineageWriteGate> gate = lock->write_gate();

  *lock = ProjectLock();  // the project is closed while its generations still run
  // Closing the owner lowers only the owner count; both generation holds remain.
  EXPECT_EQ(counts().owners, 0u);
  EXPECT_EQ(counts().generations, 2u);
  *first = ProjectLock();
  {
    ForeignLockHolder foreign(dir_.path());
    EXPECT_FALSE(foreign.holding()) << "one generation hold keeps the lock";
  }
  // The gate survives as long as any hold remains.
  EXPECT_FALSE(gate.expired());

  *second = ProjectLock();
  // With the last hold gone, the counts reach zero, the gate expires, the one shared descriptor
  // closes, and the lock is free for another process and for a new owner here.
  EXPECT_TRUE(counts().none());
  EXPECT_TRUE(gate.expired()) << "the entry is dropped with its gate";
  EXPECT_EQ(open_descriptor_count(), open_files - 1) << "the one descriptor is closed";
  {
    ForeignLockHolder foreign(dir_.path());
    EXPECT_TRUE(foreign.holding()) << foreign.report();
  }
  EXPECT_TRUE(acquire_project_lock(dir_.path(), HoldKind::kOwner));
  // Freeing the lock does not delete the lock file.
  EXPECT_TRUE(fs::exists(lock_file()));
}

TEST_F(ProjectLockTest, RetainWithoutAHandleFails) {
  // A default ProjectLock has no descriptor, so retaining it fails with the OS text for a bad
  // descriptor, os error 9.
  auto copy = retain_project_lock(ProjectLock());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), core_error("project_lock_failed",
                                     "could not retain project lock for generation: Bad file "
                                     "descriptor (os error 9)"));
  // Nor is a generation hold taken any other way than by retaining a hold.
  auto taken = acquire_project_lock(dir_.path(), HoldKind::kGeneration);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "project_lock_failed");
  // Neither failure leaves a count in the table for this folder.
  EXPECT_TRUE(ProjectLockTable::instance().counts(dir_.path()).none());
}

// Whatever stands in place of the lock file is refused without being followed, created or
// waited on.
TEST_F(ProjectLockTest, RefusesALockFileThatIsNotARegularFile) {
  // Each case builds something in place of the lock file, using a target path outside the project
  // folder for links, and names the error it expects.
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
  // Folders and links give invalid_project; a FIFO gives project_lock_failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own temporary folder, so nothing one case builds reaches the next.
    TempDir dir;
    const fs::path project = dir / "project";
    const fs::path target = dir / "target";
    fs::create_directory(project);
    const fs::path lock = project / ".brimvellion.lock";
    c.make(lock, target);
    // Recorded so the check below can tell whether acquiring created the link target.
    const bool target_existed = fs::exists(target);

    auto acquired = acquire_project_lock(project, HoldKind::kOwner);
    ASSERT_FALSE(acquired);
    EXPECT_EQ(acquired.error(), c.error);
    EXPECT_EQ(fs::exists(target), target_existed) << "a link target is never created";
    // Only the link-to-a-file case has a regular target, and its content must be untouched.
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_file(target), "target");
      // Nor locked: the target can still be locked by another open.
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      // flock with LOCK_NB fails at once if another open file already holds the lock, so success
      // shows the refused acquisition took no lock on the target.
      EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      ::close(fd);
    }
  }
}

TEST_F(ProjectLockTest, MissingProjectFolder) {
  // The folder is not created, so opening the lock file inside it fails with the OS text for a
  // missing entry, os error 2.
  auto lock = acquire_project_lock(dir_ / "missing", HoldKind::kOwner);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), core_error("project_lock_failed",
                                     "could not create project lock: No such file or directory (os "
                                     "error 2)"));
}

TEST_F(ProjectLockTest, RacingAcquisitionsHaveOneWinner) {
  constexpr int kThreads = 8;
  // One slot per thread, so the threads never write to the same element; each optional stays empty
  // until its thread stores a result.
  std::vector<std::optional<Result<ProjectLock>>> results(kThreads);
  // The latch releases all eight threads together, so their acquisitions overlap as closely as
  // possible.
  std::latch start(kThreads);
  {
    // A jthread joins when it is destroyed, so leaving this block waits for every thread before
    // any result is read.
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
  // Exactly one owner wins; every other thread, in this same process, gets kOwned.
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace brim

namespace brim {
namespace {

using testing::ForeignLockHolder;
using testing::TempDir;

// What a hold arriving in this process gets, given the holds already there.
TEST(ProjectLockTable, ArrivingHoldsAgainstHeldOnes) {
  const CoreError owned{"project_owned",
                        "the project is already open in another Brimvellion process"};
  // The holds are taken in order; a generation is retained from the first hold, and `kClose`
  // ends that first hold (the project closed while its generations run).
  struct Case {
    const char* what;
    // Steps taken in order before the arriving hold; an empty optional closes the first hold.
    std::vector<std::optional<HoldKind>> held;
    HoldKind arriving;
    // True if the arriving hold must succeed, false if it must be refused with the owned error.
    bool joins;
  };
  using enum HoldKind;
  const std::optional<HoldKind> kClose;
  // Read together, the cases show that an arrival is refused exactly when a live owner hold is in
  // the table. Searches and generations never block, and an owner that joined after the first
  // closed blocks like any other.
  const std::vector<Case> cases = {
      {"search, nothing held", {}, kSearch, true},
      {"search beside searches", {kSearch, kSearch}, kSearch, true},
      {"search against an owner", {kOwner}, kSearch, false},
      {"owner, nothing held", {}, kOwner, true},
      {"owner beside a search", {kSearch}, kOwner, true},
      {"owner against an owner", {kOwner}, kOwner, false},
      {"owner against an owner beside searches", {kSearch, kOwner}, kOwner, false},
      {"search beside generations only", {kOwner, kGeneration, kClose}, kSearch, true},
      {"owner beside generations only (reopen, import batch)",
       {kOwner, kGeneration, kGeneration, kClose},
       kOwner,
       true},
      {"owner beside generations and a search",
       {kOwner, kGeneration, kClose, kSearch},
       kOwner,
       true},
      {"owner against an owner beside generations", {kOwner, kGeneration}, kOwner, false},
      {"search against an owner beside generations", {kOwner, kGeneration}, kSearch, false},
      {"owner against a batch that joined generations",
       {kOwner, kGeneration, kClose, kOwner},
       kOwner,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<ProjectLock> held;
    for (const std::optional<HoldKind>& step : c.held) {
      if (!step) {
        // Erasing the front ends the first hold, as a project close would; the generations
        // retained from it stay in the vector.
        held.erase(held.begin());
        continue;
      }
      // Generations come only from retaining, here from the first hold; other kinds are acquired
      // afresh.
      auto hold = *step == kGeneration ? retain_project_lock(held.front())
                                       : acquire_project_lock(dir.path(), *step);
      ASSERT_TRUE(hold) << hold.error().message;
      held.push_back(std::move(*hold));
    }
    auto arriving = acquire_project_lock(dir.path(), c.arriving);
    // For a refused arrival, only the error is checked.
    if (!c.joins) {
      ASSERT_FALSE(arriving);
      EXPECT_EQ(arriving.error(), owned);
      continue;
    }
    ASSERT_TRUE(arriving) << arriving.error().message;
    // With holds already present, an arrival must join them on the same descriptor and gate
    // instead of opening its own.
    if (!held.empty()) {
      EXPECT_EQ(arriving->fd(), held.front().fd()) << "one descriptor per folder";
      EXPECT_EQ(arriving->write_gate(), held.front().write_gate()) << "one gate per folder";
    }
    // Every hold that succeeds carries a gate, whether it opened the entry or joined it.
    ASSERT_TRUE(arriving->write_gate());
    // Whatever mix is held, the file lock is in place, so another process stays out.
    ForeignLockHolder foreign(dir.path());
    EXPECT_FALSE(foreign.holding()) << "another process is refused whatever is held here";
  }
}

TEST(ProjectLockTable, TheLastHoldFreesTheLockAndAReopenGetsAFreshGate) {
  TempDir dir;
  // The first hold is a search, and the owner below must still join it.
  auto first = acquire_project_lock(dir.path(), HoldKind::kSearch);
  ASSERT_TRUE(first);
  // A link to the folder names the same entry.
  std::filesystem::create_directory_symlink(
      dir.path(), dir.path().parent_path() / (dir.path().filename().string() + "-link"));
  // The owner is acquired through the link path yet shares the gate, so two spellings of one
  // folder meet in one table entry.
  auto second = acquire_project_lock(
      dir.path().parent_path() / (dir.path().filename().string() + "-link"), HoldKind::kOwner);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->write_gate(), first->write_gate());
  std::weak_ptr<LineageWriteGate> old_gate = first->write_gate();
  // Removing the link afterwards does not affect the holds already taken through it.
  std::filesystem::remove(dir.path().parent_path() / (dir.path().filename().string() + "-link"));

  ProjectLock moved = std::move(*first);  // a moved-from hold releases nothing
  *first = ProjectLock();
  {
    // moved still carries the search hold, so the lock is still taken.
    ForeignLockHolder foreign(dir.path());
    EXPECT_FALSE(foreign.holding());
  }
  // Releasing moved and then the owner ends every hold on the folder.
  moved = ProjectLock();
  *second = ProjectLock();
  EXPECT_TRUE(old_gate.expired()) << "the entry is dropped with its gate";
  {
    ForeignLockHolder foreign(dir.path());
    EXPECT_TRUE(foreign.holding()) << foreign.report();
  }
  // The old gate has expired, so this acquisition builds a new entry with a fresh gate.
  auto again = acquire_project_lock(dir.path(), HoldKind::kOwner);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->write_gate());
}

}  // namespace
}  // namespace brim
