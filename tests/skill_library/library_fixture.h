// A Skill Library in a private home, with Skills installed the way an install leaves them: a
// verified package folder under its digest and an entry in installed.json.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skill_library/installed_index.h"
#include "skill_library/library.h"
#include "support/fake_service_skills.h"
#include "support/temp_dir.h"

namespace brim::testing {

class LibraryFixture {
 public:
  LibraryFixture() : library_(std::make_shared<SkillLibrary>(home_.app_data() / "skills")) {}

  SkillLibrary& library() { return *library_; }
  const std::filesystem::path& root() const { return library_->root(); }

  // Lays out the package folder of `files` (when not there yet) and returns the entry that
  // installs it as Skill `id`; the index is not touched.
  InstalledSkill package_entry(const std::string& id, std::vector<PackageFileSpec> files) {
    SkillPackage manifest = package_manifest(files);
    const auto folder = package_dir(root(), manifest.digest);
    if (!std::filesystem::exists(folder)) write_package_folder(folder, files);
    return installed_entry(catalog_skill(id, std::move(manifest)));
  }

  // Installs Skills with sample packages of their own and writes the index in this order.
  std::vector<InstalledSkill> install(const std::vector<std::string>& ids) {
    std::vector<InstalledSkill> entries;
    for (const auto& id : ids) entries.push_back(package_entry(id, sample_skill_files(id)));
    write_index(entries);
    return entries;
  }

  void write_index(const std::vector<InstalledSkill>& entries) {
    auto written = write_installed_index(root(), InstalledIndex{1, entries});
    ASSERT_TRUE(written) << written.error().message;
  }

  std::filesystem::path index_path() const { return root() / "installed.json"; }

 private:
  FakeHome home_;
  std::shared_ptr<SkillLibrary> library_;
};

}  // namespace brim::testing
