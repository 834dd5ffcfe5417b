#include "storage/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using testing::FakeHome;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A fake home with a workspace of real project folders.
class RegistryTest : public ::testing::Test {
 protected:
  fs::path registry_file() const {
    return home_.app_data() / "brimvellion" / "recent-projects.json";
  }

  // A project folder with a regular project.json; its record carries the canonical path.
  Project make_project(const std::string& name) {
    const fs::path folder = home_.home() / "ws" / name;
    fs::create_directories(folder);
    Project p;
    p.path = fs::canonical(folder).string();
    p.name = name;
    p.created_at = p.updated_at = "2024-05-01T09:30:00.000Z";
    EXPECT_TRUE(write_project_json(folder, p));
    return p;
  }

  void write_registry(const std::vector<RecentEntry>& entries) {
    ASSERT_TRUE(write_recent_projects(entries));
  }

  static std::vector<std::string> paths_of(const std::vector<RecentEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }

  ino_t registry_inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(registry_file().c_str(), &st), 0);
    return st.st_ino;
  }

  FakeHome home_;
};

TEST_F(RegistryTest, FileFormIsIndentedWithoutFinalNewline) {
  write_registry({{"/p/a", "A \"one\"", "2024-05-01T09:30:00.000Z"},
                  {"/p/b", "B", "2024-05-02T09:30:00.000Z"}});
  EXPECT_EQ(read_file(registry_file()),
            "[\n"
            "  {\n"
            "    \"path\": \"/p/a\",\n"
            "    \"name\": \"A \\\"one\\\"\",\n"
            "    \"lastOpened\": \"2024-05-01T09:30:00.000Z\"\n"
            "  },\n"
            "  {\n"
            "    \"path\": \"/p/b\",\n"
            "    \"name\": \"B\",\n"
            "    \"lastOpened\": \"2024-05-02T09:30:00.000Z\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(recent_entries_compact({{"/p/a", "A", "t"}}),
            R"([{"path":"/p/a","name":"A","lastOpened":"t"}])");

  write_registry({});
  EXPECT_EQ(read_file(registry_file()), "[]");
  // Only the registry file is left in its folder: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(registry_file().parent_path()), {}), 1);
}

TEST_F(RegistryTest, NoFileIsAnEmptyRegistryAndWritesNothing) {
  auto listed = list_recent_projects();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(home_.app_data()));
}

TEST_F(RegistryTest, RememberPutsTheProjectFirstOnce) {
  const Project a = make_project("A");
  const Project b = make_project("B");
  ASSERT_TRUE(remember_recent_project(a));
  // The first write creates the application data folder, private to the user.
  EXPECT_EQ(fs::status(home_.app_data()).permissions(), fs::perms::owner_all);
  ASSERT_TRUE(remember_recent_project(b));
  Project renamed = a;
  renamed.name = "A renamed";
  ASSERT_TRUE(remember_recent_project(renamed));

  auto listed = list_recent_projects();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].path, a.path);
  EXPECT_EQ((*listed)[0].name, "A renamed");
  EXPECT_EQ((*listed)[1].path, b.path);
  const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)");
  for (const auto& e : *listed)
    EXPECT_TRUE(std::regex_match(e.last_opened, timestamp)) << e.last_opened;

  // Entries are told apart by their exact text: another spelling of the same folder is another
  // entry.
  Project other_spelling = b;
  other_spelling.path = b.path + "/";
  ASSERT_TRUE(remember_recent_project(other_spelling));
  EXPECT_EQ(paths_of(read_recent_projects().value()),
            (std::vector<std::string>{b.path + "/", a.path, b.path}));
}

TEST_F(RegistryTest, ListDropsVanishedProjectsAndRewritesTheFile) {
  const Project kept = make_project("Kept");
  const Project deleted = make_project("Deleted");
  const Project folder_meta = make_project("FolderMeta");
  const Project linked = make_project("Linked");
  const Project below_file = make_project("BelowFile");
  fs::remove_all(deleted.path);
  fs::remove(fs::path(folder_meta.path) / "project.json");
  fs::create_directory(fs::path(folder_meta.path) / "project.json");
  // A project.json that is a link to a regular file still counts as a file.
  fs::rename(fs::path(linked.path) / "project.json", home_.home() / "linked.json");
  fs::create_symlink(home_.home() / "linked.json", fs::path(linked.path) / "project.json");
  // The folder was replaced by a regular file: ENOTDIR, really gone.
  fs::remove_all(below_file.path);
  write_file(below_file.path, "");

  write_registry({
      {kept.path, "Kept", "t1"},
      {deleted.path, "Deleted", "t2"},
      {"ws/Kept", "Relative", "t3"},
      {folder_meta.path, "FolderMeta", "t4"},
      // Cut at its NUL byte this would name Kept's project.json.
      {kept.path + "/project.json" + std::string(1, '\0'), "Nul", "t5"},
      {linked.path, "Linked", "t6"},
      {below_file.path, "BelowFile", "t7"},
      {"", "Empty", "t8"},
  });
  auto listed = list_recent_projects();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{kept.path, linked.path}));
  EXPECT_EQ(paths_of(read_recent_projects().value()), paths_of(*listed)) << "the file is rewritten";

  // Nothing dropped: the file is left as it is (not even replaced by an equal one).
  const ino_t before = registry_inode();
  ASSERT_TRUE(list_recent_projects());
  EXPECT_EQ(registry_inode(), before);
}

// Only a folder that is really gone drops its entry; one that cannot be checked stays.
TEST_F(RegistryTest, EntriesThatCannotBeCheckedStay) {
  const Project looped = make_project("Looped");
  fs::remove(fs::path(looped.path) / "project.json");
  fs::create_symlink("project.json", fs::path(looped.path) / "project.json");  // ELOOP
  write_registry({{looped.path, "Looped", "t"}});
  EXPECT_EQ(paths_of(list_recent_projects().value()), std::vector<std::string>{looped.path});
  // It is registered, but its metadata is not a regular file.
  EXPECT_EQ(error_of(resolve_registered_project(looped.path)),
            "Registered project metadata is missing.");
}

TEST_F(RegistryTest, UnreadableFolderEntryStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder regardless of its permissions";
  const Project locked = make_project("Locked");
  write_registry({{locked.path, "Locked", "t"}});
  fs::permissions(home_.home() / "ws", fs::perms::none);
  auto listed = list_recent_projects();
  fs::permissions(home_.home() / "ws", fs::perms::owner_all);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(paths_of(*listed), std::vector<std::string>{locked.path});
}

TEST_F(RegistryTest, RemoveRewritesWithoutPruning) {
  // Without a file, removing writes an empty registry.
  auto none = remove_recent_project("/not/listed");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(read_file(registry_file()), "[]");

  const Project a = make_project("A");
  const std::vector<RecentEntry> entries = {
      {a.path, "A", "t1"}, {"/gone/project", "Gone", "t2"}, {a.path + "/", "A again", "t3"}};
  write_registry(entries);

  // A path that is not listed rewrites the same entries, vanished ones included.
  const ino_t before = registry_inode();
  auto same = remove_recent_project("/not/listed");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, entries);
  EXPECT_NE(registry_inode(), before) << "the file was written";
  EXPECT_EQ(read_recent_projects().value(), entries);

  // Removal matches the exact text only.
  auto removed = remove_recent_project(a.path);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(paths_of(*removed), (std::vector<std::string>{"/gone/project", a.path + "/"}));
  EXPECT_EQ(read_recent_projects().value(), *removed);
}

// A registry that cannot be read or parsed blocks every operation and is never rewritten, so a
// passing fault can never wipe the user's list.
TEST_F(RegistryTest, UnusableFileBlocksEveryOperationAndStaysUntouched) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& file);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"object instead of array", [](const fs::path& f) { write_file(f, R"({"path":"/a"})"); },
       "Could not parse recent-projects: invalid type: map, expected a sequence at line 1 column "
       "0"},
      {"entry without lastOpened",
       [](const fs::path& f) { write_file(f, R"([{"path":"/a","name":"A"}])"); },
       "Could not parse recent-projects: missing field `lastOpened` at line 1 column 25"},
      {"entry of the wrong type", [](const fs::path& f) { write_file(f, "[\n  \"/a\"\n]"); },
       "Could not parse recent-projects: invalid type: string \"/a\", expected struct RecentEntry "
       "at line 2 column 6"},
      {"duplicate key",
       [](const fs::path& f) {
         write_file(f, R"([{"path":"/a","path":"/b","name":"A","lastOpened":"t"}])");
       },
       "Could not parse recent-projects: duplicate field `path` at line 1 column 20"},
      {"empty file", [](const fs::path& f) { write_file(f, ""); },
       "Could not parse recent-projects: EOF while parsing a value at line 1 column 0"},
      {"invalid UTF-8", [](const fs::path& f) { write_file(f, "[\xFF]"); },
       "Could not read recent-projects: stream did not contain valid UTF-8"},
      {"fifo",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       "Could not read recent-projects: recent-projects.json must be a regular file"},
      {"directory", [](const fs::path& f) { fs::create_directories(f); },
       "Could not read recent-projects: recent-projects.json must be a regular file"},
      {"link",
       [](const fs::path& f) {
         write_file(f.parent_path() / "elsewhere.json", "[]");
         fs::create_symlink("elsewhere.json", f);
       },
       "Could not read recent-projects: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHome home;
    const fs::path file = home.app_data() / "brimvellion" / "recent-projects.json";
    c.make(file);
    const auto type_before = fs::symlink_status(file).type();
    const std::string bytes_before =
        type_before == fs::file_type::regular ? read_file(file) : std::string();

    EXPECT_EQ(error_of(list_recent_projects()), c.message);
    EXPECT_EQ(error_of(remove_recent_project("/a")), c.message);
    Project p;
    p.path = "/a";
    p.name = "A";
    EXPECT_EQ(error_of(remember_recent_project(p)), c.message);
    fs::create_directories(home.home() / "proj");
    EXPECT_EQ(error_of(resolve_registered_project((home.home() / "proj").string())), c.message);

    EXPECT_EQ(fs::symlink_status(file).type(), type_before);
    if (type_before == fs::file_type::regular) {
      EXPECT_EQ(read_file(file), bytes_before);
    }
    // The changes took the lock file before they read; it stays, empty.
    EXPECT_EQ(read_file(file.parent_path() / "recent-projects.json.lock"), "");
    const auto left = std::distance(fs::directory_iterator(file.parent_path()), {});
    EXPECT_EQ(left, c.what == std::string("link") ? 3 : 2) << "no temporary file stays";
  }
}

// Another process holding the registry's lock file: a forked child that locks it and keeps it
// until its pipe is closed.
class ForeignRegistryLock {
 public:
  explicit ForeignRegistryLock(const fs::path& lock_file) {
    const std::string path = lock_file.string();
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the parent may keep the release pipe's writing end, or it never reports its end.
      ::close(release[1]);
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const char got = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      if (::write(ready[1], &got, 1) != 1) ::_exit(1);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char got = 'n';
    holding_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1 && got == 'y';
    ::close(ready[0]);
  }
  ~ForeignRegistryLock() { release(); }
  ForeignRegistryLock(const ForeignRegistryLock&) = delete;
  ForeignRegistryLock& operator=(const ForeignRegistryLock&) = delete;

  bool holding() const { return holding_; }
  void release() {
    if (release_ >= 0) ::close(std::exchange(release_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

// Shortens the wait for the lock file, for tests that hold it from another process.
class ShortLockWait {
 public:
  ShortLockWait() : old_(set_recent_projects_lock_wait_for_tests(std::chrono::milliseconds(50))) {}
  ~ShortLockWait() { set_recent_projects_lock_wait_for_tests(old_); }

 private:
  std::chrono::milliseconds old_;
};

TEST_F(RegistryTest, LockFileIsPrivateEmptyAndNeverDeleted) {
  // With no umask the modes are exactly the ones asked for.
  const mode_t old_umask = ::umask(0);
  const Project a = make_project("A");
  const Project gone = make_project("Gone");
  const auto remembered = remember_recent_project(a);
  ::umask(old_umask);
  ASSERT_TRUE(remembered) << remembered.error();

  const fs::path lock = registry_file().parent_path() / "recent-projects.json.lock";
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::status(home_.app_data()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(registry_file().parent_path()).permissions(), fs::perms::owner_all);
  const ino_t inode = st.st_ino;

  // Every change keeps the same, empty lock file: a pruning list, a removal, another remember.
  ASSERT_TRUE(remember_recent_project(gone));
  fs::remove_all(gone.path);
  ASSERT_EQ(paths_of(list_recent_projects().value()), std::vector<std::string>{a.path});
  ASSERT_TRUE(remove_recent_project(a.path));
  ASSERT_TRUE(remember_recent_project(a));
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_size, 0);
}

// Something other than a regular file under the lock file's name is refused, never followed.
TEST_F(RegistryTest, LockFileThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& lock);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"link",
       [](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "target", lock); },
       "Could not lock recent-projects: Too many levels of symbolic links (os error 40)"},
      {"directory", [](const fs::path& lock) { fs::create_directory(lock); },
       "Could not lock recent-projects: Is a directory (os error 21)"},
      {"fifo", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "Could not lock recent-projects: recent-projects.json.lock must be a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHome home;
    const fs::path folder = home.app_data() / "brimvellion";
    fs::create_directories(folder);
    c.make(folder / "recent-projects.json.lock");
    Project p;
    p.path = "/a";
    p.name = "A";
    EXPECT_EQ(error_of(remember_recent_project(p)), c.message);
    EXPECT_EQ(error_of(remove_recent_project("/a")), c.message);
    EXPECT_FALSE(fs::exists(folder / "recent-projects.json"));
    EXPECT_FALSE(fs::exists(folder / "target")) << "the link was not followed";
  }
}

// While another process holds the lock file, every change gives up after the wait and changes
// nothing; reading goes on. Once it lets go, the changes go through.
TEST_F(RegistryTest, AnotherProcessHoldingTheLockFileHoldsOffChanges) {
  const Project a = make_project("A");
  const Project b = make_project("B");
  const Project gone = make_project("Gone");
  ASSERT_TRUE(remember_recent_project(a));
  ShortLockWait short_wait;
  const std::string locked = "Could not lock recent-projects: " + os_error_text(EWOULDBLOCK);

  ForeignRegistryLock holder(registry_file().parent_path() / "recent-projects.json.lock");
  ASSERT_TRUE(holder.holding());
  const std::string before = read_file(registry_file());
  EXPECT_EQ(paths_of(list_recent_projects().value()), std::vector<std::string>{a.path})
      << "a list with nothing to drop takes no lock";
  EXPECT_EQ(error_of(remember_recent_project(b)), locked);
  EXPECT_EQ(error_of(remove_recent_project(a.path)), locked);
  EXPECT_EQ(read_file(registry_file()), before);
  write_registry({{a.path, "A", "t1"}, {gone.path, "Gone", "t2"}});
  fs::remove_all(gone.path);
  const std::string with_gone = read_file(registry_file());
  EXPECT_EQ(error_of(list_recent_projects()), locked) << "dropping an entry is a change";
  EXPECT_EQ(read_file(registry_file()), with_gone);

  holder.release();
  ASSERT_TRUE(remember_recent_project(b));
  EXPECT_EQ(paths_of(list_recent_projects().value()), (std::vector<std::string>{b.path, a.path}));
  EXPECT_EQ(paths_of(remove_recent_project(a.path).value()), std::vector<std::string>{b.path});
}

// A failed allocation inside the locked section answers its own message and leaves both locks
// free: the next changes work, within the shortened wait.
TEST_F(RegistryTest, FailedAllocationInsideTheLockedSectionLeavesTheRegistryUsable) {
  const Project a = make_project("A");
  const Project b = make_project("B");
  ASSERT_TRUE(remember_recent_project(a));
  const std::string before = read_file(registry_file());
  ShortLockWait short_wait;

  auto failed = update_recent_projects([](std::vector<RecentEntry>& entries) -> bool {
    entries.clear();
    throw std::bad_alloc();
  });
  EXPECT_EQ(error_of(failed), "Could not update recent-projects: out of memory");
  EXPECT_EQ(read_file(registry_file()), before) << "nothing was written";

  ASSERT_TRUE(remember_recent_project(b));
  EXPECT_EQ(paths_of(list_recent_projects().value()), (std::vector<std::string>{b.path, a.path}));
  EXPECT_EQ(paths_of(remove_recent_project(b.path).value()), std::vector<std::string>{a.path});
}

TEST_F(RegistryTest, ResolveRegisteredProject) {
  const Project a = make_project("A");
  const Project b = make_project("B");
  fs::create_symlink(a.path, home_.home() / "link-to-A");
  // Registered under another spelling: a link and a path with "..".
  write_registry({{(home_.home() / "link-to-A").string(), "A", "t"},
                  {(home_.home() / "ws" / "X" / ".." / "B").string(), "B", "t"}});
  fs::create_directories(home_.home() / "ws" / "X");

  struct Case {
    std::string path;
    std::string result;  // the canonical path, or the message
  };
  const std::vector<Case> cases = {
      {a.path, a.path},
      {a.path + "/", a.path},
      {(home_.home() / "link-to-A").string(), a.path},
      {b.path, b.path},
      {(home_.home() / "ws").string(), "Project is not in the local Brimvellion registry."},
      {(home_.home() / "missing").string(),
       "Could not resolve registered project: No such file or directory (os error 2)"},
      {"", "Could not resolve registered project: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve_registered_project(c.path);
    EXPECT_EQ(resolved ? resolved->string() : resolved.error(), c.result);
  }
}

TEST_F(RegistryTest, ResolveRefusesAFolderWhosePathIsNotUtf8) {
  const fs::path folder = home_.home() / "ws" / "bad\xFFname";
  fs::create_directories(folder);
  EXPECT_EQ(error_of(resolve_registered_project(folder.string())),
            "project path is not valid UTF-8");
}

}  // namespace
}  // namespace brim
