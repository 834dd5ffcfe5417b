#include "skill_library/installed_skills.h"

#include <algorithm>
#include <unordered_set>

#include "skill_library/installed_lock.h"
#include "skill_library/leftovers.h"

namespace brim {

namespace {

void sort_by_key(std::vector<InstalledSkill>& skills) {
  std::stable_sort(
      skills.begin(), skills.end(),
      [](const InstalledSkill& a, const InstalledSkill& b) { return a.skill_key < b.skill_key; });
}

}  // namespace

SkillError skill_not_installed_error() {
  return skill_error(skill_codes::kNotInstalled, "the requested Skill is not installed");
}

SkillResult<std::vector<InstalledSkill>> list_installed_skills(SkillLibrary& library) {
  return with_skill_library_lock(library, [&]() -> SkillResult<std::vector<InstalledSkill>> {
    ASSIGN_OR_RETURN(InstalledIndex index, read_installed_index(library.root()));
    sort_by_key(index.skills);
    return std::move(index.skills);
  });
}

SkillResult<std::vector<InstalledSkill>> remove_installed_skill(SkillLibrary& library,
                                                                std::string_view skill_key) {
  const auto& root = library.root();
  // What leaves the store is deleted when the locks are released: the bin outlives them.
  LeftoverBin bin(root, library.config().before_delete, library.config().proc_folder);
  auto removed =
      with_skill_library_lock(library, [&]() -> SkillResult<std::vector<InstalledSkill>> {
        // Without a library folder there is no index to change, and a key to remove is not
        // there. Should a folder appear between the look and the read, the second pass takes
        // the lock.
        for (int pass = 0;; ++pass) {
          // Links in the store's place refuse the removal before the key is even looked for:
          // nothing may be moved or deleted through them.
          RETURN_IF_ERROR(bin.open_folders());
          ASSIGN_OR_RETURN(auto held, lock_installed_index_if_present(root));
          ASSIGN_OR_RETURN(InstalledIndex index, read_installed_index(root));
          if (held) sweep_leftovers(bin, referenced_digests(index));
          auto found =
              std::find_if(index.skills.begin(), index.skills.end(),
                           [&](const InstalledSkill& s) { return s.skill_key == skill_key; });
          if (found == index.skills.end()) return std::unexpected(skill_not_installed_error());
          if (!held) {
            if (pass == 0) continue;
            return skill_failure(skill_codes::kLibraryUnavailable,
                                 "could not lock installed Skill metadata");
          }
          const std::string digest = found->skill.package.digest;
          index.skills.erase(found);
          RETURN_IF_ERROR(write_installed_index(root, index));
          const bool shared = std::any_of(
              index.skills.begin(), index.skills.end(),
              [&](const InstalledSkill& s) { return s.skill.package.digest == digest; });
          // A folder that cannot be moved aside stays without an entry; the next sweep takes it.
          if (!shared) take_package_dir(bin, digest);
          sort_by_key(index.skills);
          return std::move(index.skills);
        }
      });
  bin.empty();
  return removed;
}

}  // namespace brim
