// The library's store: where it lives, what opening does (nothing), packages leaving by a rename
// aside, and the staging names that tell a running install from a dead one.
#include "skill_library/library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/folder_fd.h"
#include "print_skill_error.h"
#include "skill_library/leftovers.h"
#include "skill_library/staging_lock.h"
#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;

TEST(SkillLibraryStore, OpensInTheApplicationDataFolderWithoutCreatingAnything) {
  testing::FakeHome home;
  SkillLibraryConfig config;
  config.origins.download = "http://127.0.0.1:9";
  auto library = open_skill_library(config);
  ASSERT_TRUE(library) << library.error().message;
  EXPECT_EQ((*library)->root(), home.app_data() / "skills");
  EXPECT_EQ((*library)->origins().download, "http://127.0.0.1:9");
  EXPECT_EQ((*library)->origins().web, "https://brimvellion.com");
  EXPECT_EQ((*library)->timeouts(), SkillTimeouts{});
  EXPECT_FALSE(fs::exists(home.app_data()));
  EXPECT_EQ(package_dir((*library)->root(), "ab"), home.app_data() / "skills/packages/ab");
}

TEST(SkillLibraryStore, OnlyARealPackageFolderLeavesAsideAndIsDeletedWhenTheBinIsEmptied) {
  testing::TempDir dir;
  const fs::path root = dir / "skills";
  const std::string digest(64, 'a');
  const fs::path folder = package_dir(root, digest);
  LeftoverBin bin(root);
  // Every taking looks at the store's folders as they are now.
  const auto take = [&] {
    EXPECT_TRUE(bin.open_folders());
    return take_package_dir(bin, digest);
  };

  EXPECT_FALSE(take());  // nothing there: nothing happens

  testing::write_file(folder / "sub/file.md", "x");
  fs::create_symlink(dir / "keep", folder / "link");
  testing::write_file(dir / "keep/kept.md", "kept");
  ASSERT_TRUE(take());
  // Gone from its place at once, whole under staging until the bin is emptied.
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_EQ(bin.taken().size(), 1u);
  const fs::path aside = bin.taken()[0];
  EXPECT_EQ(aside.parent_path(), staging_dir(root));
  EXPECT_TRUE(aside.filename().string().starts_with("remove-"));
  EXPECT_EQ(testing::read_file(aside / "sub/file.md"), "x");
  bin.empty();
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(dir / "keep/kept.md"));

  testing::write_file(folder, "a file in its place");
  EXPECT_FALSE(take());
  EXPECT_TRUE(fs::is_regular_file(folder));
  fs::remove(folder);
  fs::create_directory_symlink(dir / "keep", folder);
  EXPECT_FALSE(take());
  EXPECT_TRUE(fs::is_symlink(folder));
}

TEST(SkillLibraryStore, EarlierStagingNamesTellARunningInstallFromADeadOne) {
  const std::string pid = std::to_string(::getpid());
  auto start = process_start_time(::getpid());
  ASSERT_TRUE(start);

  const std::string uuid = "0a1b2c3d-0000-4000-8000-000000000000";
  const std::string own = pid + "-" + std::to_string(*start);
  const std::vector<std::pair<std::string, bool>> rows = {
      {"install-" + own + "-" + uuid, true},
      // The same process number with another start time: a process that came later.
      {"install-" + pid + "-" + std::to_string(*start + 1) + "-" + uuid, false},
      {"install-4194305-" + std::to_string(*start) + "-" + uuid, false},
      {"install-" + uuid, false},
      {"install-" + own, false},
      {"install--" + std::to_string(*start) + "-" + uuid, false},
      {"install-+" + own + "-" + uuid, false},
      {"remove-" + own + "-" + uuid, false},
      {"other", false},
  };
  for (const auto& [row, alive] : rows) EXPECT_EQ(staging_owner_alive(row), alive) << row;
  // Where the process table cannot be read, no earlier install is judged to be running.
  EXPECT_FALSE(staging_owner_alive(rows[0].first, "/nonexistent"));
}

TEST(SkillLibraryStore, AStagingLockIsHeldUntilReleasedAndLeavesOnlyAfterItsFolder) {
  using State = StagingLockProbe::State;
  testing::TempDir dir;
  EXPECT_FALSE(StagingLock::create(dir / "missing"));
  auto lock = StagingLock::create(dir.path());
  auto other = StagingLock::create(dir.path());
  ASSERT_TRUE(lock && other);
  EXPECT_NE(lock->folder(), other->folder());
  EXPECT_EQ(lock->folder().parent_path(), dir.path());
  EXPECT_EQ(lock->lock_file(), lock->folder().string() + ".lock");
  const std::string name = lock->lock_file().filename().string();
  EXPECT_TRUE(is_staging_lock_name(name)) << name;
  auto staging = platform::open_folder_at(AT_FDCWD, dir.path());
  ASSERT_TRUE(staging);
  const auto probe = [&](const std::string& entry) {
    return probe_staging_lock(staging->get(), entry).state;
  };

  // Held: another opening of the file cannot lock it, even in the same process.
  EXPECT_EQ(probe(name), State::kHeld);
  // Released while its folder is still there: the file stays, for a sweep to lock.
  fs::create_directory(lock->folder());
  lock->release();
  EXPECT_EQ(probe(name), State::kLocked);
  // Released once its folder is gone (or was never made): the file goes.
  const std::string other_name = other->lock_file().filename().string();
  other->release();
  EXPECT_EQ(probe(other_name), State::kMissing);

  fs::create_directory(dir / "install-folder.lock");
  fs::create_symlink(dir / "elsewhere", dir / "install-link.lock");
  EXPECT_EQ(probe("install-folder.lock"), State::kNotALock);
  EXPECT_EQ(probe("install-link.lock"), State::kNotALock);
}

TEST(SkillLibraryStore, EnsuredFoldersMustBeRealFolders) {
  testing::TempDir dir;
  EXPECT_TRUE(ensure_library_dir(dir / "a/b/c"));
  EXPECT_TRUE(ensure_library_dir(dir / "a/b/c"));
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_EQ(error_of(ensure_library_dir(dir / "link")),
            (SkillError{"skill_library_unavailable", "the Skill Library directory is unsafe"}));
  testing::write_file(dir / "file", "");
  EXPECT_EQ(
      error_of(ensure_library_dir(dir / "file")),
      (SkillError{"skill_library_unavailable", "could not create the Skill Library directory"}));
  EXPECT_EQ(
      error_of(ensure_library_dir(dir / "file/below")),
      (SkillError{"skill_library_unavailable", "could not create the Skill Library directory"}));
}

TEST(SkillLibraryStore, ErrorTextIsCodeColonMessage) {
  EXPECT_EQ(skill_error_text({"skill_not_installed", "the requested Skill is not installed"}),
            "skill_not_installed: the requested Skill is not installed");
}

}  // namespace
}  // namespace brim
