/*
 * Decides whether a fetched catalog may be used, and gives the first rule it breaks as a skill
 * failure. The catalog-wide fields are checked first; then each skill in order, through its
 * version, identity and package manifest, its catalog paths, its bundle and finally its key's
 * uniqueness. A broken identity or a duplicate gives `kInvalidCatalog`, and a bad or missing
 * bundle gives `kPackageInvalid`. Nothing is changed or kept between calls.
 */
#include "skill_library/catalog_validation.h"

#include <algorithm>
#include <unordered_set>

#include "skill_library/package_verify.h"

namespace brim {

namespace {

// Uppercase is refused, so "ABCDEF…" is not a source commit.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// For example "pdf-tools" passes, while "-pdf", "pdf-", "Pdf" and "" fail. Inner runs such as
// "a--b" pass.
bool is_skill_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  return allowed && id.front() != '-' && id.back() != '-';
}

bool is_skill_status(std::string_view status) {
  return status == "live" || status == "preview" || status == "coming-soon";
}

// The URL must equal the one derived from the hash, so a bundle can only come from its
// content-addressed download on the given origin.
bool bundle_is_valid(const SkillBundle& bundle, std::string_view download_origin) {
  return bundle.format == "zip" && bundle.bytes >= 1 && bundle.bytes <= kMaxBundleBytes &&
         is_sha256_hex(bundle.sha256) && bundle.url == bundle_url(download_origin, bundle.sha256);
}

}  // namespace

bool is_source_commit(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), is_lower_hex);
}

// Each piece between dots must be one or more digits. "1.2.3" gives three parts and passes. "1..2"
// and "1.2.3." fail on an empty part, and "1.2" fails on the count.
bool is_numeric_version(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

std::string skill_key(std::string_view repository, std::string_view id) {
  std::string key;
  key.reserve(repository.size() + 1 + id.size());
  key += repository;
  key += ':';
  key += id;
  return key;
}

std::string bundle_url(std::string_view download_origin, std::string_view sha256) {
  std::string url(download_origin);
  url += "/skills/sha256/";
  url += sha256;
  url += ".zip";
  return url;
}

// `folder` ties the path and skill path to the id. With id "notes", path must be "skills/notes"
// and skillPath "skills/notes/SKILL.md". The package manifest is checked only after the identity
// passes.
SkillResult<void> validate_skill_identity(std::string_view repository, const CatalogSkill& skill) {
  const std::string folder = "skills/" + skill.id;
  const bool valid = repository == kOfficialSkillRepository && is_skill_id(skill.id) &&
                     skill.name == skill.id && skill.path == folder &&
                     skill.skill_path == folder + "/SKILL.md" && is_skill_status(skill.status);
  if (!valid) {
    return skill_failure(skill_codes::kInvalidCatalog, "the Skill package identity is invalid");
  }
  return validate_skill_package(skill.package);
}

SkillResult<void> validate_skill_catalog(const SkillCatalog& catalog,
                                         std::string_view download_origin) {
  // Any one bad authority field rejects the whole catalog before any skill is looked at.
  if (catalog.version != kSkillCatalogVersion || catalog.kind != kSkillCatalogKind ||
      catalog.repository != kOfficialSkillRepository || !is_source_commit(catalog.source_commit)) {
    return skill_failure(skill_codes::kInvalidCatalog,
                         "the public Skill catalog authority is invalid");
  }
  std::unordered_set<std::string> keys;
  keys.reserve(catalog.skills.size());
  for (const auto& skill : catalog.skills) {
    if (!is_numeric_version(skill.version)) {
      return skill_failure(skill_codes::kInvalidCatalog,
                           "the public Skill catalog contains an invalid Skill version");
    }
    RETURN_IF_ERROR(validate_skill_identity(catalog.repository, skill));
    RETURN_IF_ERROR(check_catalog_package_paths(skill.package.files));
    if (!skill.package.bundle) {
      return skill_failure(skill_codes::kPackageInvalid,
                           "the public Skill catalog package has no bundle");
    }
    if (!bundle_is_valid(*skill.package.bundle, download_origin)) {
      return skill_failure(skill_codes::kPackageInvalid,
                           "the Skill package bundle metadata is invalid");
    }
    // Runs last for each skill, so a duplicate that also breaks another rule reports that other
    // rule instead.
    if (!keys.insert(skill_key(catalog.repository, skill.id)).second) {
      return skill_failure(skill_codes::kInvalidCatalog,
                           "the public Skill catalog contains a duplicate package identity");
    }
  }
  return {};
}

}  // namespace brim
