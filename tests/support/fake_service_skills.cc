/*
 * Builds Skill packages, catalogs and bundles that pass the library's checks, and installs fake
 * routes that serve them. package_manifest sorts files into manifest order and hashes them. Its
 * result feeds write_package_folder for on-disk folders, or catalog_skill for catalog entries.
 * serve_skill_bundle and published_skill register archive routes on the fake and return bundle
 * records that point at the fake's own origin.
 */
#include "support/fake_service_skills.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "common/sha256.h"
#include "skill_library/catalog_validation.h"
#include "skill_library/download.h"
#include "skill_library/package_verify.h"
#include "support/fake_service_zip.h"

namespace brim::testing {

namespace fs = std::filesystem;

// Sorts the caller's vector in place, so callers see the manifest order afterwards. The sort is
// stable: "B.md" lands after "a.md", and paths equal once lowered keep their input order. The
// digest is computed over the entries in that order.
SkillPackage package_manifest(std::vector<PackageFileSpec>& files) {
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return lowered_ascii(a.path) < lowered_ascii(b.path);
  });
  SkillPackage package;
  for (const auto& file : files) {
    package.files.push_back({file.path, file.content.size(), sha256_hex(file.content).value()});
    package.total_bytes += file.content.size();
  }
  package.digest = manifest_digest(package.files);
  return package;
}

SkillPackage write_package_folder(const fs::path& folder, std::vector<PackageFileSpec> files) {
  // The manifest comes first, so files are written in manifest order; failing to open or write one
  // throws, naming its path.
  SkillPackage package = package_manifest(files);
  fs::create_directories(folder);
  for (const auto& file : files) {
    const fs::path path = folder / file.path;
    // Creates sub-folders such as "notes" for paths like "notes/note-0.md".
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
  }
  return package;
}

std::vector<PackageFileSpec> sample_skill_files(std::string_view id, std::size_t extra_files,
                                                std::size_t file_bytes) {
  // Pads with '.' up to file_bytes and never truncates. For id "skill-0" and 64 bytes, "#
  // skill-0\n" is 10 bytes, so 54 dots follow.
  const auto filled = [&](std::string text) {
    if (text.size() < file_bytes) text.append(file_bytes - text.size(), '.');
    return text;
  };
  std::vector<PackageFileSpec> files;
  files.push_back({"SKILL.md", filled("# " + std::string(id) + "\n")});
  for (std::size_t i = 0; i < extra_files; ++i) {
    files.push_back({"notes/note-" + std::to_string(i) + ".md",
                     filled("note " + std::to_string(i) + " of " + std::string(id) + "\n")});
  }
  return files;
}

SkillBundle bundle_for(std::string_view archive, std::string_view download_origin) {
  const std::string sha = sha256_hex(archive).value();
  // Size and SHA-256 describe the given bytes, and the URL is built from the origin and that hash.
  return SkillBundle{"zip", bundle_url(download_origin, sha), archive.size(), sha};
}

CatalogSkill catalog_skill(std::string_view id, SkillPackage package) {
  CatalogSkill skill;
  skill.id = std::string(id);
  skill.name = std::string(id);
  skill.version = "1.0.0";
  skill.status = "live";
  skill.category = "general";
  skill.path = "skills/" + skill.id;
  skill.skill_path = skill.path + "/SKILL.md";
  skill.package = std::move(package);
  skill.capabilities = {"image"};
  skill.title = {"Skill " + skill.id, "技能 " + skill.id};
  skill.summary = {"What " + skill.id + " does", "摘要"};
  skill.best_for = {"Trying things", "尝试"};
  skill.inputs = {{"a prompt"}, {"提示"}};
  skill.outputs = {{"an image"}, {}};
  skill.route = "/skills/" + skill.id;
  return skill;
}

namespace {

SkillCatalog empty_catalog() {
  SkillCatalog catalog;
  catalog.version = kSkillCatalogVersion;
  catalog.kind = std::string(kSkillCatalogKind);
  catalog.updated_at = "2024-05-01T09:30:00.000Z";
  catalog.repository = std::string(kOfficialSkillRepository);
  catalog.repo_url = "https://github.com/" + catalog.repository;
  catalog.source_commit = std::string(kSampleSourceCommit);
  // A single "general" category with no items; the generators append each skill id to
  // categories[0], so a skill they add is always listed in it.
  catalog.categories = {{"general", {"General", "通用"}, {"Everything", "一切"}, {}}};
  return catalog;
}

}  // namespace

SkillCatalog generate_skill_catalog(const CatalogShape& shape) {
  SkillCatalog catalog = empty_catalog();
  for (std::size_t i = 0; i < shape.skills; ++i) {
    const std::string id = "skill-" + std::to_string(i);
    auto files = sample_skill_files(id, shape.extra_files, shape.file_bytes);
    SkillPackage package = package_manifest(files);
    package.bundle = bundle_for(package.digest, shape.download_origin);
    catalog.categories[0].items.push_back(id);
    catalog.skills.push_back(catalog_skill(id, std::move(package)));
  }
  return catalog;
}

InstalledSkill installed_entry(const CatalogSkill& skill, std::string_view source_commit) {
  return InstalledSkill{skill_key(kOfficialSkillRepository, skill.id),
                        std::string(kOfficialSkillRepository), std::string(source_commit),
                        "2024-05-01T09:30:00.000Z", skill};
}

SkillCatalog skill_catalog_of(std::vector<CatalogSkill> skills) {
  SkillCatalog catalog = empty_catalog();
  for (auto& skill : skills) {
    catalog.categories[0].items.push_back(skill.id);
    catalog.skills.push_back(std::move(skill));
  }
  return catalog;
}

void serve_skill_catalog(FakeService& fake, const SkillCatalog& catalog) {
  // The catalog is serialized once, when the route is installed, so later changes to `catalog` are
  // not served unless this is called again.
  const std::string body = serialize_skill_catalog_result(catalog);
  fake.set_route("GET", std::string(kSkillCatalogPath),
                 [body](const FakeRequest&) { return FakeAnswer::json(200, body); });
}

SkillBundle serve_skill_bundle(FakeService& fake, std::string archive) {
  SkillBundle bundle = bundle_for(archive, fake.base_url());
  // One shared archive string backs every answer of the route.
  auto shared = std::make_shared<const std::string>(std::move(archive));
  // The dot is escaped so the path pattern matches ".zip" literally.
  fake.set_route("GET", "/skills/sha256/" + bundle.sha256 + "\\.zip",
                 [shared](const FakeRequest&) {
                   FakeAnswer answer;
                   answer.content_type = "application/zip";
                   answer.shared_body = shared;
                   return answer;
                 });
  return bundle;
}

CatalogSkill served_skill(FakeService& fake, std::string_view id,
                          std::vector<PackageFileSpec> files, std::string archive) {
  SkillPackage package = package_manifest(files);
  package.bundle = serve_skill_bundle(fake, std::move(archive));
  return catalog_skill(id, std::move(package));
}

CatalogSkill published_skill(FakeService& fake, std::string_view id,
                             std::vector<PackageFileSpec> files) {
  // The manifest is discarded; the call only sorts `files`, so the archive entries follow manifest
  // order. served_skill sorts again, which changes nothing because the sort is stable.
  package_manifest(files);  // puts the files in manifest order
  std::string archive = stored_zip(files);
  return served_skill(fake, id, std::move(files), std::move(archive));
}

SkillLibraryConfig fake_skill_config(const FakeService& fake,
                                     std::chrono::milliseconds read_timeout) {
  SkillLibraryConfig config;
  config.origins = SkillOrigins{fake.base_url(), fake.base_url()};
  config.timeouts.read = read_timeout;
  return config;
}

}  // namespace brim::testing
