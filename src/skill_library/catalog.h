// The public Skill catalog document and its skill entries.
//
// A `CatalogSkill` is also kept, as the catalog had it at install time, in every entry of
// `installed.json`, and is read back there by the same rules. Reading follows the strict reader's
// record rules (see catalog_records.h); what a fetched catalog must satisfy beyond being readable
// is catalog_validation.h.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "skill_library/catalog_records.h"
#include "skill_library/record_writer.h"

namespace brim {

struct CatalogSkill {
  std::string id;
  std::string name;
  std::string version;  // empty when the key was left out
  std::string status;
  std::string category;
  std::string path;
  std::string skill_path;
  SkillPackage package;
  std::vector<std::string> capabilities;
  LocalizedText title;
  LocalizedText summary;
  LocalizedText best_for;
  LocalizedList inputs;
  LocalizedList outputs;
  std::string route;

  friend bool operator==(const CatalogSkill&, const CatalogSkill&) = default;
};

struct SkillCatalog {
  std::uint32_t version = 0;
  std::string kind;
  std::string updated_at;
  std::string repository;
  std::string repo_url;
  std::string source_commit;
  std::vector<SkillCategory> categories;
  std::vector<CatalogSkill> skills;

  friend bool operator==(const SkillCatalog&, const SkillCatalog&) = default;
};

// The whole downloaded body: one catalog, then nothing but white space. The reader's message is
// for diagnostics only; callers report their own fixed text.
json::JResult<SkillCatalog> parse_skill_catalog(std::string_view body);
json::JResult<CatalogSkill> deserialize_catalog_skill(json::Reader& reader);

// The compact JSON text of a catalog: the reply of the front-end's catalog command.
std::string serialize_skill_catalog_result(const SkillCatalog& catalog);
void serialize_catalog_skill_compact(CompactWriter& out, const CatalogSkill& skill);
void serialize_catalog_skill_pretty(PrettyWriter& out, const CatalogSkill& skill);
nlohmann::json serialize_catalog_skill_value(const CatalogSkill& skill);

}  // namespace brim
