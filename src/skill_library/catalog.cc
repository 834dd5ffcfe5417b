/*
 * Reads and writes the Skill catalog JSON. Reading goes through RecordSpec tables: read_record
 * hands each key to a callback with that key's index in the table, and a switch stores it into the
 * matching field, so the order of kCatalogFields and kSkillFields must match the case numbers. A
 * skill can be written in three forms: compactly or prettily through the one write_skill template,
 * or as an nlohmann::json value, all with the same keys. The catalog itself is only written
 * compactly.
 */
#include "skill_library/catalog.h"

#include <array>

#include "common/record_fields.h"

namespace brim {

using json::FieldSpec;
using json::JResult;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::read_into;
using json::read_list_into;
using json::read_record_into;

namespace {

// Every defaulted key comes before a required one, so the positional forms hold exactly as many
// elements as the record has keys.
constexpr auto kCatalogFields = std::to_array<FieldSpec>({
    {"version", Presence::kRequired},
    {"kind", Presence::kRequired},
    {"updatedAt", Presence::kRequired},
    {"repository", Presence::kRequired},
    {"repoUrl", Presence::kRequired},
    {"sourceCommit", Presence::kRequired},
    {"categories", Presence::kDefaulted},
    {"skills", Presence::kRequired},
});
// Positions here are the case numbers of deserialize_catalog_skill and the key order that
// write_skill produces, so inserting a key means renumbering the switch.
constexpr auto kSkillFields = std::to_array<FieldSpec>({
    {"id", Presence::kRequired},
    {"name", Presence::kRequired},
    {"version", Presence::kDefaulted},
    {"status", Presence::kRequired},
    {"category", Presence::kRequired},
    {"path", Presence::kRequired},
    {"skillPath", Presence::kRequired},
    {"package", Presence::kRequired},
    {"capabilities", Presence::kDefaulted},
    {"title", Presence::kRequired},
    {"summary", Presence::kRequired},
    {"bestFor", Presence::kRequired},
    {"inputs", Presence::kRequired},
    {"outputs", Presence::kRequired},
    {"route", Presence::kRequired},
});

const RecordSpec kCatalog{"struct SkillCatalog", kCatalogFields};
const RecordSpec kSkill{"struct CatalogSkill", kSkillFields};

// Element reader for read_list_into: each list item must be a JSON string.
JResult<std::string> read_list_string(Reader& reader) { return reader.read_string(); }

JResult<SkillCatalog> deserialize_skill_catalog(Reader& reader) {
  SkillCatalog catalog;
  // Index 0 is "version", 6 is "categories" and 7 is "skills", as in kCatalogFields.
  auto r = reader.read_record(kCatalog, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, catalog.version);
      case 1:
        return read_into(in, catalog.kind);
      case 2:
        return read_into(in, catalog.updated_at);
      case 3:
        return read_into(in, catalog.repository);
      case 4:
        return read_into(in, catalog.repo_url);
      case 5:
        return read_into(in, catalog.source_commit);
      case 6:
        return read_list_into(in, "a sequence", catalog.categories, deserialize_skill_category);
      // The default arm can only be index 7, "skills", the last key of kCatalogFields.
      default:
        return read_list_into(in, "a sequence", catalog.skills, deserialize_catalog_skill);
    }
  });
  // A failed key or record check returns the reader's error, and the partly filled catalog is
  // discarded.
  if (!r) return std::unexpected(std::move(r).error());
  return catalog;
}

// kPretty picks, at compile time, the pretty or compact serializers of the nested package and
// localized records, so both writers share one key order.
template <bool kPretty>
void write_skill(JsonTextWriter<kPretty>& out, const CatalogSkill& skill) {
  const auto text = [&](std::string_view key, const std::string& value) {
    out.key(key);
    out.string(value);
  };
  const auto localized_text = [&](std::string_view key, const LocalizedText& value) {
    out.key(key);
    if constexpr (kPretty) {
      serialize_localized_text_pretty(out, value);
    } else {
      serialize_localized_text_compact(out, value);
    }
  };
  const auto localized_list = [&](std::string_view key, const LocalizedList& value) {
    out.key(key);
    if constexpr (kPretty) {
      serialize_localized_list_pretty(out, value);
    } else {
      serialize_localized_list_compact(out, value);
    }
  };
  out.begin_object();
  text("id", skill.id);
  text("name", skill.name);
  // Defaulted keys such as version and capabilities are always written, so the output carries
  // every key of kSkillFields.
  text("version", skill.version);
  text("status", skill.status);
  text("category", skill.category);
  text("path", skill.path);
  text("skillPath", skill.skill_path);
  out.key("package");
  if constexpr (kPretty) {
    serialize_skill_package_pretty(out, skill.package);
  } else {
    serialize_skill_package_compact(out, skill.package);
  }
  out.key("capabilities");
  write_string_list(out, skill.capabilities);
  localized_text("title", skill.title);
  localized_text("summary", skill.summary);
  localized_text("bestFor", skill.best_for);
  localized_list("inputs", skill.inputs);
  localized_list("outputs", skill.outputs);
  text("route", skill.route);
  out.end_object();
}

}  // namespace

JResult<CatalogSkill> deserialize_catalog_skill(Reader& reader) {
  CatalogSkill skill;
  // Case numbers follow kSkillFields: 2 is the defaulted "version", 7 is the nested "package"
  // record, and 12 and 13 are the localized lists.
  auto r = reader.read_record(kSkill, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, skill.id);
      case 1:
        return read_into(in, skill.name);
      case 2:
        return read_into(in, skill.version);
      case 3:
        return read_into(in, skill.status);
      case 4:
        return read_into(in, skill.category);
      case 5:
        return read_into(in, skill.path);
      case 6:
        return read_into(in, skill.skill_path);
      case 7:
        return read_record_into(in, skill.package, deserialize_skill_package);
      case 8:
        return read_list_into(in, "a sequence", skill.capabilities, read_list_string);
      case 9:
        return read_record_into(in, skill.title, deserialize_localized_text);
      case 10:
        return read_record_into(in, skill.summary, deserialize_localized_text);
      case 11:
        return read_record_into(in, skill.best_for, deserialize_localized_text);
      case 12:
        return read_record_into(in, skill.inputs, deserialize_localized_list);
      case 13:
        return read_record_into(in, skill.outputs, deserialize_localized_list);
      // Only index 14, "route", reaches the default arm.
      default:
        return read_into(in, skill.route);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return skill;
}

JResult<SkillCatalog> parse_skill_catalog(std::string_view body) {
  // read_document runs deserialize_skill_catalog over the whole body.
  return json::read_document<SkillCatalog>(body, deserialize_skill_catalog);
}

// The catalog is written compactly only, with categories and skills as arrays in their stored
// order; version goes out as a JSON number.
std::string serialize_skill_catalog_result(const SkillCatalog& catalog) {
  CompactWriter out;
  out.begin_object();
  out.key("version");
  out.number(catalog.version);
  out.key("kind");
  out.string(catalog.kind);
  out.key("updatedAt");
  out.string(catalog.updated_at);
  out.key("repository");
  out.string(catalog.repository);
  out.key("repoUrl");
  out.string(catalog.repo_url);
  out.key("sourceCommit");
  out.string(catalog.source_commit);
  out.key("categories");
  out.begin_array();
  for (const auto& category : catalog.categories) serialize_skill_category_compact(out, category);
  out.end_array();
  out.key("skills");
  out.begin_array();
  for (const auto& skill : catalog.skills) serialize_catalog_skill_compact(out, skill);
  out.end_array();
  out.end_object();
  return out.take();
}

// These two wrappers instantiate write_skill, one for each writer.
void serialize_catalog_skill_compact(CompactWriter& out, const CatalogSkill& skill) {
  write_skill(out, skill);
}

void serialize_catalog_skill_pretty(PrettyWriter& out, const CatalogSkill& skill) {
  write_skill(out, skill);
}

// Builds the same keys as write_skill, as an nlohmann::json object; nlohmann::json keeps object
// keys sorted by default, so their order here is alphabetical rather than that of kSkillFields.
nlohmann::json serialize_catalog_skill_value(const CatalogSkill& skill) {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = skill.id;
  value["name"] = skill.name;
  value["version"] = skill.version;
  value["status"] = skill.status;
  value["category"] = skill.category;
  value["path"] = skill.path;
  value["skillPath"] = skill.skill_path;
  value["package"] = serialize_skill_package_value(skill.package);
  // Capabilities, a list of strings, convert directly to a JSON array.
  value["capabilities"] = skill.capabilities;
  value["title"] = serialize_localized_text_value(skill.title);
  value["summary"] = serialize_localized_text_value(skill.summary);
  value["bestFor"] = serialize_localized_text_value(skill.best_for);
  value["inputs"] = serialize_localized_list_value(skill.inputs);
  value["outputs"] = serialize_localized_list_value(skill.outputs);
  value["route"] = skill.route;
  return value;
}

}  // namespace brim
