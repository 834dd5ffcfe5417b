// The rules a fetched catalog must satisfy before anything trusts it: one official repository and
// commit, canonical skill identities, and bundles pinned to content-addressed downloads.
//
// The rules only judge; they change and keep nothing. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "skill_library/catalog.h"
#include "skill_library/skill_error.h"

namespace brim {

inline constexpr std::uint32_t kSkillCatalogVersion = 2;
inline constexpr std::string_view kSkillCatalogKind = "brimvellion-skills-catalog";
inline constexpr std::string_view kOfficialSkillRepository = "mardelix/brimvellion-skills";
inline constexpr std::uint64_t kMaxBundleBytes = 68'157'440;

// The catalog's authority, then for each skill in order: its version, its identity (with the
// package manifest), the stricter paths of a catalog's manifest (package_verify.h), its bundle
// (format "zip", 1 to 65 MiB, a SHA-256 text and the URL `download_origin` + "/skills/sha256/" +
// sha256 + ".zip"), and a key no earlier skill had. `download_origin` is an origin as the base URL
// check returns it (no trailing slash).
SkillResult<void> validate_skill_catalog(const SkillCatalog& catalog,
                                         std::string_view download_origin);

// `repository` is the official one; the id, name, path, skillPath and status follow the rules;
// then the package manifest. Looks at neither the version nor the bundle.
SkillResult<void> validate_skill_identity(std::string_view repository, const CatalogSkill& skill);

// Exactly three dot-separated groups of one or more ASCII digits ("01.002.0003" included).
bool is_numeric_version(std::string_view text);

// True for 40 characters of 0-9 and a-f.
bool is_source_commit(std::string_view text);

// "{repository}:{id}".
std::string skill_key(std::string_view repository, std::string_view id);

// Where the bundle of `sha256` must be downloaded from.
std::string bundle_url(std::string_view download_origin, std::string_view sha256);

}  // namespace brim
