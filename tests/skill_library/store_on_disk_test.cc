// What installs and removals do to the disk around them: a link in place of one of the store's
// folders, and the folders behind it, are never touched; a running install's staging folder is
// known without the process table.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "install_fixture.h"
#include "platform/file_info.h"
#include "print_skill_error.h"
#include "skill_library/install.h"
#include "skill_library/installed_skills.h"
#include "skill_library/package_verify.h"
#include "support/expect.h"
#include "support/fake_service_zip.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::InstallTest;
using testing::key_of;
using testing::tree;

const SkillError kUnsafe{"skill_library_unavailable", "the Skill Library directory is unsafe"};

// What a user keeps in a folder of their own: names that look like the store's, and their photos.
void fill_users_folder(const fs::path& folder) {
  testing::write_file(folder / std::string(64, 'd') / "SKILL.md", "named like a package");
  testing::write_file(folder / "remove-keep/kept.txt", "kept");
  testing::write_file(folder / "install-0a1b2c3d-0000-4000-8000-000000000000/draft.txt", "draft");
  testing::write_file(folder / "install-0a1b2c3d-0000-4000-8000-000000000000.lock", "");
  testing::write_file(folder / "install-4194305-1-0a1b2c3d-0000-4000-8000-000000000000/a.txt",
                      "draft");
  testing::write_file(folder / "my-photos/beach.jpg", "not really a JPEG");
  testing::write_file(folder / ".tmp0a1b2c", "{}");
}

TEST_F(InstallTest, ALinkInPlaceOfAStoreFolderIsRefusedAndNothingBehindItMoves) {
  publish(testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha")));
  publish(testing::published_skill(fake, "beta", testing::sample_skill_files("beta")));
  enum class Op { kRemoveInstalled, kRemoveNotInstalled, kInstall };
  int row = 0;
  for (const std::string linked : {"skills", "packages", "staging"}) {
    for (const Op op : {Op::kRemoveInstalled, Op::kRemoveNotInstalled, Op::kInstall}) {
      const std::string name = linked + (op == Op::kInstall           ? ", install"
                                         : op == Op::kRemoveInstalled ? ", removal"
                                                                      : ", removal of nothing");
      SCOPED_TRACE(name);
      const fs::path base = home.home() / ("row-" + std::to_string(row++));
      SkillLibrary store(base / "skills", testing::fake_skill_config(fake, 2s));
      ASSERT_TRUE(install_skill(store, key_of("alpha")));

      // The user moved the folder elsewhere, among folders of their own, and left a link.
      const fs::path folder = linked == "skills" ? store.root() : store.root() / linked;
      const fs::path elsewhere = base / "elsewhere";
      fs::rename(folder, elsewhere);
      fs::create_directory_symlink(elsewhere, folder);
      if (linked == "skills") {
        fill_users_folder(elsewhere / "packages");
        fill_users_folder(elsewhere / "staging");
      } else {
        fill_users_folder(elsewhere);
      }
      const std::set<std::string> before = tree(elsewhere);
      const std::string index_before = testing::read_file(store.root() / "installed.json");

      std::optional<SkillError> error;
      switch (op) {
        case Op::kRemoveInstalled:
          error = error_of(remove_installed_skill(store, key_of("alpha")));
          break;
        case Op::kRemoveNotInstalled:
          error = error_of(remove_installed_skill(store, key_of("beta")));
          break;
        case Op::kInstall:
          error = error_of(install_skill(store, key_of("beta")));
          break;
      }
      EXPECT_EQ(error, kUnsafe);
      EXPECT_EQ(tree(elsewhere), before);
      EXPECT_TRUE(fs::is_symlink(folder));
      EXPECT_EQ(testing::read_file(store.root() / "installed.json"), index_before);
    }
  }
}

TEST_F(InstallTest, AnInstallNeedsNoProcessTable) {
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha", 3));
  publish(skill);
  SkillLibraryConfig config = testing::fake_skill_config(fake, 2s);
  config.proc_folder = home.home() / "unreadable-proc";
  SkillLibrary store(root(), config);
  auto installed = install_skill(store, key_of("alpha"));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(verify_package_dir(package_dir(root(), skill.package.digest), skill.package.files));
  EXPECT_TRUE(tree(staging_dir(root())).empty());
  // The next one sweeps and removes without it too.
  ASSERT_TRUE(install_skill(store, key_of("alpha")));
  ASSERT_TRUE(remove_installed_skill(store, key_of("alpha")));
  EXPECT_TRUE(tree(packages_dir(root())).empty());
}

TEST_F(InstallTest, AnInstallWhoseStagingFolderIsTakenAwayFailsAsAnInstall) {
  auto files = testing::sample_skill_files("alpha", 3);
  testing::package_manifest(files);
  const std::string archive = testing::stored_zip(files);
  const CatalogSkill skill = testing::served_skill(fake, "alpha", files, archive);
  publish(skill);
  // The bundle comes slowly, so that its staging folder is there for a while before it is filled.
  testing::FakeAnswer slow;
  slow.body = archive;
  slow.content_type = "application/zip";
  slow.body_mode = testing::FakeAnswer::BodyMode::kTrickle;
  slow.trickle_bytes = archive.size() / 20 + 1;
  slow.trickle_interval = 50ms;
  const std::string bundle_path = skill.package.bundle->url.substr(fake.base_url().size());
  fake.script("GET", bundle_path, {slow});

  // What a user, or a sweep of an earlier version that knew no lock files, does meanwhile: once
  // the bundle is asked for, the install's folder is made and waits for it. (Taken between its
  // making and its first look, it is a folder that could not be made: another failure.)
  std::jthread taker([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fake.requests_to(bundle_path).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(staging_dir(root()), ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->is_directory()) {
          fs::remove_all(it->path());
          return;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_EQ(
      install_skill(library, key_of("alpha")),
      std::unexpected(SkillError{"skill_install_failed",
                                 "the Skill staging directory was removed during the install"}));
  taker.join();
  // Its lock file went with it.
  EXPECT_TRUE(tree(staging_dir(root())).empty());
  EXPECT_TRUE(tree(packages_dir(root())).empty());
}

TEST_F(InstallTest, APackagesFoldersAreOnDiskBeforeTheIndexNamesIt) {
  const CatalogSkill skill = testing::published_skill(
      fake, "alpha",
      {{"SKILL.md", "---\nname: alpha\ndescription: nested folders\n---\n"},
       {"notes/a.md", "a"},
       {"notes/deep/b.md", "b"},
       {"refs/c.md", "c"}});
  publish(skill);
  // Every flush and rename of the install, in order; the staging folder's own name varies.
  std::vector<std::string> steps;
  const auto shown = [&](const fs::path& path) {
    std::string text = fs::relative(path, root()).string();
    if (text.starts_with("staging/install-")) text.replace(16, 36, "*");
    return text;
  };
  SkillLibraryConfig config = testing::fake_skill_config(fake, 2s);
  config.sync_folder = [&](const fs::path& folder) {
    steps.push_back("flush " + shown(folder));
    return platform::sync_folder(folder);
  };
  config.before_rename = [&](const fs::path& to) { steps.push_back("rename to " + shown(to)); };
  SkillLibrary store(root(), config);

  ASSERT_TRUE(install_skill(store, key_of("alpha")));
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "flush staging/install-*/notes/deep",
                       "flush staging/install-*/notes",
                       "flush staging/install-*/refs",
                       "flush staging/install-*",
                       "rename to packages/" + skill.package.digest,
                       "flush packages",
                       "rename to installed.json",
                   }));

  // A package already there is neither renamed nor flushed again.
  steps.clear();
  ASSERT_TRUE(install_skill(store, key_of("alpha")));
  std::erase_if(steps, [](const std::string& step) { return step.starts_with("flush staging/"); });
  EXPECT_EQ(steps, std::vector<std::string>{"rename to installed.json"});
}

TEST_F(InstallTest, AFolderThatCannotBeFlushedStopsTheInstallBeforeTheIndex) {
  const CatalogSkill skill =
      testing::published_skill(fake, "alpha", testing::sample_skill_files("alpha", 2));
  publish(skill);
  struct Row {
    std::string failing;  // the folder whose flush fails, below the library's folder
    SkillError expected;
  };
  const std::vector<Row> rows = {
      {"notes", {"skill_install_failed", "could not persist a staged Skill directory"}},
      {"packages", {"skill_install_failed", "could not activate the verified Skill package"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    SkillLibraryConfig config = testing::fake_skill_config(fake, 2s);
    config.sync_folder = [&](const fs::path& folder) -> std::expected<void, int> {
      if (folder.filename() == row.failing) return std::unexpected(EIO);
      return platform::sync_folder(folder);
    };
    SkillLibrary store(root(), config);
    EXPECT_EQ(install_skill(store, key_of("alpha")), std::unexpected(row.expected));
    EXPECT_FALSE(fs::exists(root() / "installed.json"));
    EXPECT_TRUE(tree(staging_dir(root())).empty());
    // A package folder that came before the failure has no entry: the next install takes it up.
    ASSERT_TRUE(install_skill(library, key_of("alpha")));
    ASSERT_TRUE(remove_installed_skill(library, key_of("alpha")));
    fs::remove(root() / "installed.json");
  }
}

}  // namespace
}  // namespace brim
