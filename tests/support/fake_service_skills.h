// Generators of Skill catalogs, package folders and bundles, for tests and benchmarks of the Skill
// Library, and the fake's serving of the catalog and bundles. Everything generated passes the
// library's checks unless a caller changes it.
//
// Part of brim_fake_service (no GTest), so benchmarks can use it too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skill_library/catalog.h"
#include "skill_library/installed_index.h"
#include "skill_library/origins.h"
#include "support/fake_service.h"

namespace brim::testing {

// One file of a generated package: its relative path and its bytes.
struct PackageFileSpec {
  std::string path;
  std::string content;
};

// A commit id of the official repository's form.
inline constexpr std::string_view kSampleSourceCommit = "0123456789abcdef0123456789abcdef01234567";

// `files` put in manifest order (by the ASCII-lowered path), with the manifest that lists them:
// sizes, SHA-256 digests, total and digest filled in; no bundle.
SkillPackage package_manifest(std::vector<PackageFileSpec>& files);

// Writes `files` below `folder` (created, with sub-folders as the paths need) and returns their
// manifest.
SkillPackage write_package_folder(const std::filesystem::path& folder,
                                  std::vector<PackageFileSpec> files);

// A Skill's files: "SKILL.md" naming `id`, then `extra_files` more ("notes/note-N.md"), each about
// `file_bytes` long.
std::vector<PackageFileSpec> sample_skill_files(std::string_view id, std::size_t extra_files = 1,
                                                std::size_t file_bytes = 64);

// The bundle record of an archive with these bytes on `download_origin`.
SkillBundle bundle_for(std::string_view archive, std::string_view download_origin);

// A catalog entry for `id` of the official repository that passes validation with `package`
// (which carries the bundle the catalog requires, when it has one).
CatalogSkill catalog_skill(std::string_view id, SkillPackage package);

struct CatalogShape {
  std::size_t skills = 3;
  std::size_t extra_files = 1;
  std::size_t file_bytes = 64;
  std::string download_origin = std::string(kSkillDownloadOrigin);
};

// A valid catalog of skills "skill-0", "skill-1", ...; each bundle names a stand-in archive (the
// package's digest as bytes), since only the download step looks at archives.
SkillCatalog generate_skill_catalog(const CatalogShape& shape = {});

// The installed entry of a catalog skill.
InstalledSkill installed_entry(const CatalogSkill& skill,
                               std::string_view source_commit = kSampleSourceCommit);

// A catalog of the official repository that lists `skills`, each in the category "general".
SkillCatalog skill_catalog_of(std::vector<CatalogSkill> skills);

// Serves the catalog's compact JSON at "/skills/catalog.json"; replaces an earlier one.
void serve_skill_catalog(FakeService& fake, const SkillCatalog& catalog);

// Serves `archive` at "/skills/sha256/{sha256}.zip" and answers its bundle record on the fake's
// origin.
SkillBundle serve_skill_bundle(FakeService& fake, std::string archive);

// Skill `id` with the manifest of `files` and `archive` served as its bundle.
CatalogSkill served_skill(FakeService& fake, std::string_view id,
                          std::vector<PackageFileSpec> files, std::string archive);

// Skill `id` whose bundle is the stored ZIP of `files`, in manifest order.
CatalogSkill published_skill(FakeService& fake, std::string_view id,
                             std::vector<PackageFileSpec> files);

// The library's settings for the fake as both hosts, with a read stall of `read_timeout`.
SkillLibraryConfig fake_skill_config(const FakeService& fake,
                                     std::chrono::milliseconds read_timeout);

}  // namespace brim::testing
