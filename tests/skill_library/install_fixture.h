// A Skill Library in a private home whose catalog and bundles come from the fake service, for the
// tests that install.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "skill_library/catalog_validation.h"
#include "skill_library/installed_index.h"
#include "skill_library/library.h"
#include "support/fake_service.h"
#include "support/fake_service_skills.h"
#include "support/temp_dir.h"

namespace brim::testing {

inline std::string key_of(std::string_view id) { return skill_key(kOfficialSkillRepository, id); }

// Every entry below `folder`, relative, with a trailing "/" on folders.
inline std::set<std::string> tree(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.insert(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  FakeService fake;
  FakeHome home;
  SkillLibrary library{home.app_data() / "skills",
                       fake_skill_config(fake, std::chrono::seconds(2))};
  std::vector<CatalogSkill> skills;

  const std::filesystem::path& root() const { return library.root(); }

  // Publishes `skill` in the catalog, replacing a Skill of the same id.
  void publish(CatalogSkill skill) {
    std::erase_if(skills, [&](const CatalogSkill& s) { return s.id == skill.id; });
    skills.push_back(std::move(skill));
    serve_skill_catalog(fake, skill_catalog_of(skills));
  }

  std::vector<std::string> installed_keys() {
    auto index = read_installed_index(root());
    EXPECT_TRUE(index) << index.error().message;
    std::vector<std::string> keys;
    if (index) {
      for (const auto& entry : index->skills) keys.push_back(entry.skill_key);
    }
    return keys;
  }
};

}  // namespace brim::testing
