// Turning a Skill's ZIP bundle into a staged folder of exactly the manifest's files.
//
// Nothing is written before the whole bundle has passed its size and SHA-256 check. Then every
// entry is checked (name, type, method, size, content) and written as a new, flushed file before
// the next one is looked at, and the finished folder is verified once more as a whole. Names are
// taken byte for byte from the archive's central directory (zip_directory.h), never from what
// libzip makes of them.
//
// Runs on the install's worker without the library's lock: the staging folder is private to its
// install. On failure, files written so far stay; the caller removes the folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "skill_library/catalog_records.h"
#include "skill_library/download.h"
#include "skill_library/skill_error.h"

namespace brim {

// Downloads the bundle (within its deadline, download.h), checks its length and SHA-256 against
// the record, and stages it.
SkillResult<void> install_skill_package(const SkillDownloadClient& client,
                                        const SkillBundle& bundle,
                                        const std::filesystem::path& staging,
                                        const std::vector<SkillPackageFile>& files);

// The archive part of the above, for bytes that already passed the bundle check: every entry
// into `staging` (an existing, empty folder), then the folder verified against `files`.
SkillResult<void> stage_skill_bundle(std::string_view archive, const std::filesystem::path& staging,
                                     const std::vector<SkillPackageFile>& files);

}  // namespace brim
