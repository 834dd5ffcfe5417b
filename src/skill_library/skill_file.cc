/*
 * Serves one declared file of an installed Skill, reading it fresh from the package folder and
 * checking it against the manifest each time. read_skill_file finds the Skill in the installed
 * index and refuses paths the manifest does not declare. It then resolves the package and file
 * paths, keeps them inside the package store, and reads, verifies and classes the bytes as text or
 * binary. skill_file_content_value turns the result into the tool's JSON reply.
 */
#include "skill_library/skill_file.h"

#include <algorithm>

#include "common/utf8.h"
#include "platform/file_info.h"
#include "skill_library/installed_index.h"
#include "skill_library/installed_skills.h"
#include "skill_library/package_verify.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultSkillFile = "SKILL.md";

}  // namespace

SkillResult<SkillFileContent> read_skill_file(SkillLibrary& library, std::string_view skill_key,
                                              std::optional<std::string_view> path) {
  return with_skill_library_lock(library, [&]() -> SkillResult<SkillFileContent> {
    const auto& root = library.root();
    ASSIGN_OR_RETURN(InstalledIndex index, read_installed_index(root));
    auto entry = std::find_if(index.skills.begin(), index.skills.end(),
                              [&](const InstalledSkill& s) { return s.skill_key == skill_key; });
    if (entry == index.skills.end()) return std::unexpected(skill_not_installed_error());

    const std::string_view requested = path.value_or(kDefaultSkillFile);
    // The shape check runs before the manifest lookup, so an unsafe path is refused as invalid
    // even when it is declared.
    RETURN_IF_ERROR(check_package_path(requested));
    const auto& files = entry->skill.package.files;
    // The lookup is exact and case-sensitive, matching the bytes of the manifest path.
    auto declared = std::find_if(files.begin(), files.end(),
                                 [&](const SkillPackageFile& f) { return f.path == requested; });
    if (declared == files.end()) {
      return skill_failure(skill_codes::kFileNotFound,
                           "the requested file is not declared by the installed Skill");
    }

    auto packages = platform::canonical_path(packages_dir(root));
    if (!packages) {
      return skill_failure(skill_codes::kPackageInvalid,
                           "the installed Skill package store is unavailable");
    }
    auto package = platform::canonical_path(package_dir(root, entry->skill.package.digest));
    if (!package) {
      return skill_failure(skill_codes::kPackageInvalid, "the installed Skill package is missing");
    }
    auto file = platform::canonical_path(*package / requested);
    if (!file) {
      return skill_failure(skill_codes::kFileNotFound,
                           "the requested installed Skill file is missing");
    }
    // With allow_equal false, each path must lie strictly inside its parent: the package below the
    // store, the file below the package, so a declared path that resolves elsewhere is refused.
    if (!platform::path_within(*package, *packages, /*allow_equal=*/false) ||
        !platform::path_within(*file, *package, /*allow_equal=*/false)) {
      return skill_failure(skill_codes::kPackageInvalid,
                           "the installed Skill package path is unsafe");
    }

    // Reading one byte past the declared size is enough to tell a file that grew. The canonical
    // path has no links left; one put in its place since, a FIFO or a device is not read.
    const std::uint64_t limit =
        declared->bytes < kMaxPackageBytes ? declared->bytes + 1 : kMaxPackageBytes + 1;
    auto bytes = read_regular_file_at_most(*file, limit);
    if (!bytes) {
      return skill_failure(skill_codes::kPackageInvalid,
                           "an installed Skill file could not be read");
    }
    RETURN_IF_ERROR(verify_file_bytes(*declared, *bytes));

    SkillFileContent result;
    result.skill_key = entry->skill_key;
    result.source_commit = entry->source_commit;
    result.path = std::string(requested);
    result.sha256 = declared->sha256;
    result.bytes = declared->bytes;
    // A file counts as text only when its extension is on the text list and its bytes are valid
    // UTF-8; otherwise only its path is returned.
    if (is_text_skill_file(requested) && is_valid_utf8(*bytes)) {
      result.kind = "text";
      result.content = std::move(*bytes);
    } else {
      result.kind = "binary";
      result.local_path = platform::display_path(*file);
    }
    return result;
  });
}

// Empty optionals are omitted, so a read_skill_file result yields exactly one of content and
// localPath.
nlohmann::json skill_file_content_value(const SkillFileContent& file) {
  nlohmann::json value = nlohmann::json::object();
  value["skillKey"] = file.skill_key;
  value["sourceCommit"] = file.source_commit;
  value["path"] = file.path;
  value["sha256"] = file.sha256;
  value["bytes"] = file.bytes;
  value["kind"] = file.kind;
  if (file.content) value["content"] = *file.content;
  if (file.local_path) value["localPath"] = *file.local_path;
  return value;
}

}  // namespace brim
