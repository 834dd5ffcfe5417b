// Listing and removing installed Skills: the two operations that work on the index alone.
//
// Both hold the library's lock from the index read to the end; a removal also holds the lock
// between processes over its read-modify-write, and deletes what it moved aside only after
// releasing both. Blocking; call them from a worker.
#pragma once

#include <string_view>
#include <vector>

#include "skill_library/installed_index.h"
#include "skill_library/library.h"

namespace brim {

// Every installed entry, in ascending byte order of `skillKey`. Creates nothing.
SkillResult<std::vector<InstalledSkill>> list_installed_skills(SkillLibrary& library);

// Takes the entry of `skill_key` (compared byte for byte) out of the index, moves its package
// folder aside when no remaining entry shares its digest, and returns the remaining entries in
// key order; under the locks the leftovers are swept too (leftovers.h), and what was moved aside
// is deleted after them. A link (or anything but a folder) in place of `skills`, `packages` or
// `staging` answers "the Skill Library directory is unsafe" before anything else, the key's look-up
// included. `skill_not_installed` "the requested Skill is not installed" for an unknown key. When
// the index cannot be written, no package leaves. A package folder that could not be moved or
// deleted does not fail the removal: the next sweep takes it.
SkillResult<std::vector<InstalledSkill>> remove_installed_skill(SkillLibrary& library,
                                                                std::string_view skill_key);

SkillError skill_not_installed_error();

}  // namespace brim
