// The small records inside the public Skill catalog and the installed index: localized texts and
// lists, categories, the package manifest with its files, and the downloadable bundle.
//
// Reading checks the JSON shape and the field types only (the strict reader's rules: object or
// positional form, keys byte for byte, a repeated key refused, unknown keys skipped); what the
// values must be is decided by the catalog validation and the package verification. Writing
// never fails. The text writers append at the writer's position in declaration order; the value
// writers build JSON objects whose keys come out sorted.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "skill_library/record_writer.h"

namespace brim {

struct LocalizedText {
  std::string en;
  std::string zh;

  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

struct LocalizedList {
  std::vector<std::string> en;
  std::vector<std::string> zh;

  friend bool operator==(const LocalizedList&, const LocalizedList&) = default;
};

struct SkillCategory {
  std::string id;
  LocalizedText title;
  LocalizedText description;
  std::vector<std::string> items;

  friend bool operator==(const SkillCategory&, const SkillCategory&) = default;
};

struct SkillPackageFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const SkillPackageFile&, const SkillPackageFile&) = default;
};

struct SkillBundle {
  std::string format;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const SkillBundle&, const SkillBundle&) = default;
};

struct SkillPackage {
  std::string digest;
  std::uint64_t total_bytes = 0;
  std::vector<SkillPackageFile> files;
  std::optional<SkillBundle> bundle;

  friend bool operator==(const SkillPackage&, const SkillPackage&) = default;
};

json::JResult<LocalizedText> deserialize_localized_text(json::Reader& reader);
json::JResult<LocalizedList> deserialize_localized_list(json::Reader& reader);
json::JResult<SkillCategory> deserialize_skill_category(json::Reader& reader);
json::JResult<SkillPackage> deserialize_skill_package(json::Reader& reader);
json::JResult<SkillPackageFile> deserialize_skill_package_file(json::Reader& reader);
json::JResult<SkillBundle> deserialize_skill_bundle(json::Reader& reader);
// A JSON array of strings (`capabilities`, `items`, the localized lists).
json::JResult<std::vector<std::string>> read_string_list(json::Reader& reader);

void serialize_localized_text_compact(CompactWriter& out, const LocalizedText& text);
void serialize_localized_text_pretty(PrettyWriter& out, const LocalizedText& text);
nlohmann::json serialize_localized_text_value(const LocalizedText& text);

void serialize_localized_list_compact(CompactWriter& out, const LocalizedList& list);
void serialize_localized_list_pretty(PrettyWriter& out, const LocalizedList& list);
nlohmann::json serialize_localized_list_value(const LocalizedList& list);

void serialize_skill_category_compact(CompactWriter& out, const SkillCategory& category);

// Without a bundle, the package has no `bundle` key in any form.
void serialize_skill_package_compact(CompactWriter& out, const SkillPackage& package);
void serialize_skill_package_pretty(PrettyWriter& out, const SkillPackage& package);
nlohmann::json serialize_skill_package_value(const SkillPackage& package);

void serialize_skill_package_file_compact(CompactWriter& out, const SkillPackageFile& file);
void serialize_skill_package_file_pretty(PrettyWriter& out, const SkillPackageFile& file);
nlohmann::json serialize_skill_package_file_value(const SkillPackageFile& file);

void serialize_skill_bundle_compact(CompactWriter& out, const SkillBundle& bundle);
void serialize_skill_bundle_pretty(PrettyWriter& out, const SkillBundle& bundle);
nlohmann::json serialize_skill_bundle_value(const SkillBundle& bundle);

// A list of texts as a JSON array, in either text form.
template <bool kPretty>
void write_string_list(JsonTextWriter<kPretty>& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& text : texts) out.string(text);
  out.end_array();
}

}  // namespace brim
