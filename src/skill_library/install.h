// Installing one Skill of the public catalog into the Skill Library.
//
// The catalog is fetched anew, the Skill found by its key, and its bundle downloaded, checked
// and staged in a private folder (kept from other processes' sweeps by its lock file,
// staging_lock.h), all without the library's lock; the staged folders are then flushed, the
// deepest first. Under the library's lock and the index's lock between processes, the index is
// read and the new one made: an index that would pass `kMaxInstalledIndexBytes` refuses the
// install with the store unchanged. The leftovers no entry or running install owns are moved
// aside (leftovers.h), the staged folder becomes the package folder of its manifest digest (by
// one rename that never replaces anything, after which `packages/` is flushed; or it is dropped
// when a verified package folder is there already), and only then is the Skill recorded in
// `installed.json`, replacing an earlier install of the same key. An old package folder nothing
// uses any more is moved aside; what was moved aside is deleted after the locks.
//
// A package folder, once there, is never changed by an install. Any thread but the
// user-interface thread; several installs may run at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "skill_library/installed_index.h"
#include "skill_library/library.h"
#include "skill_library/skill_error.h"

namespace brim {

SkillResult<InstalledSkill> install_skill(SkillLibrary& library, std::string_view skill_key);

// Makes the staged folder the package folder `package`: renamed there when nothing is there,
// else dropped when what is there verifies against `files`. The staging folder is gone
// afterwards in every case but a failed deletion. The caller holds the library's lock.
// `config` gives the tests' seams only.
SkillResult<void> activate_staged_package(const std::filesystem::path& staging,
                                          const std::filesystem::path& package,
                                          const std::vector<SkillPackageFile>& files,
                                          const SkillLibraryConfig& config = {});

}  // namespace brim
