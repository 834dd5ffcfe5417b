// The library's store: where it lives, what opening does (nothing), and deleting package folders.
#include "skill_library/library.h"

#include <gtest/gtest.h>

#include "print_skill_error.h"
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

TEST(SkillLibraryStore, RemovesOnlyARealPackageFolder) {
  testing::TempDir dir;
  const fs::path root = dir / "skills";
  const std::string digest(64, 'a');
  const fs::path folder = package_dir(root, digest);

  remove_package_dir(root, digest);  // nothing there: nothing happens

  testing::write_file(folder / "sub/file.md", "x");
  fs::create_symlink(dir / "keep", folder / "link");
  testing::write_file(dir / "keep/kept.md", "kept");
  remove_package_dir(root, digest);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(dir / "keep/kept.md"));

  testing::write_file(folder, "a file in its place");
  remove_package_dir(root, digest);
  EXPECT_TRUE(fs::is_regular_file(folder));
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
