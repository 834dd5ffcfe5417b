/*
 * Reads and writes the small records shared by the catalog and the installed index. Each reader
 * gives `Reader::read_record` a field table (name, required or defaulted) and a lambda that
 * receives the index of each field found, in table order, and reads that field into a local
 * record. A lambda's failure, or the record reader's own, is passed up unchanged and the partly
 * filled record is dropped. The text writers share one template per record, so compact and pretty
 * output keep the same keys in the same order. The value writers build the same objects as
 * nlohmann JSON.
 */
#include "skill_library/catalog_records.h"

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

// Both languages must be present; a missing `en` or `zh` makes the whole text unreadable.
constexpr auto kLocalizedTextFields = std::to_array<FieldSpec>({
    {"en", Presence::kRequired},
    {"zh", Presence::kRequired},
});
// Defaulted keys may be left out; the list then stays empty, so `{}` reads as two empty lists.
constexpr auto kLocalizedListFields = std::to_array<FieldSpec>({
    {"en", Presence::kDefaulted},
    {"zh", Presence::kDefaulted},
});
// Only `items` may be left out, leaving the category with no items.
constexpr auto kCategoryFields = std::to_array<FieldSpec>({
    {"id", Presence::kRequired},
    {"title", Presence::kRequired},
    {"description", Presence::kRequired},
    {"items", Presence::kDefaulted},
});
// `bundle` may be left out in both forms; null stands for no bundle (read below), so it is
// "defaulted" for the reader, which then hands the null to the field reader.
constexpr auto kPackageFields = std::to_array<FieldSpec>({
    {"digest", Presence::kRequired},
    {"totalBytes", Presence::kRequired},
    {"files", Presence::kRequired},
    {"bundle", Presence::kDefaulted},
});
// The position of each entry is the index that `deserialize_skill_package_file` switches on: 0
// path, 1 bytes, 2 sha256.
constexpr auto kPackageFileFields = std::to_array<FieldSpec>({
    {"path", Presence::kRequired},
    {"bytes", Presence::kRequired},
    {"sha256", Presence::kRequired},
});
// Indices 0 to 3 map to format, url, bytes and sha256 in `deserialize_skill_bundle`.
constexpr auto kBundleFields = std::to_array<FieldSpec>({
    {"format", Presence::kRequired},
    {"url", Presence::kRequired},
    {"bytes", Presence::kRequired},
    {"sha256", Presence::kRequired},
});

// Each spec pairs a record name with its field table, and that table's order fixes the indices the
// readers below receive.
const RecordSpec kLocalizedText{"struct LocalizedText", kLocalizedTextFields};
const RecordSpec kLocalizedList{"struct LocalizedList", kLocalizedListFields};
const RecordSpec kCategory{"struct SkillCategory", kCategoryFields};
const RecordSpec kPackage{"struct SkillPackage", kPackageFields};
const RecordSpec kPackageFile{"struct SkillPackageFile", kPackageFileFields};
const RecordSpec kBundle{"struct SkillBundle", kBundleFields};

// Wraps the member call as a free function, so it can be passed as the element reader of
// `read_list_into`.
JResult<std::string> read_one_string(Reader& reader) { return reader.read_string(); }

// A value starting with 'n' is read as a whole JSON value, so a token like `nul` fails here and
// not later. An empty optional then means no bundle, the same as a missing key. Anything else must
// be a full bundle record.
JResult<std::optional<SkillBundle>> read_optional_bundle(Reader& reader) {
  if (reader.peek() == 'n') {
    auto null = reader.read_value();
    if (!null) return std::unexpected(std::move(null).error());
    return std::optional<SkillBundle>();
  }
  auto bundle = deserialize_skill_bundle(reader);
  if (!bundle) return std::unexpected(std::move(bundle).error());
  return std::optional<SkillBundle>(std::move(*bundle));
}

// One body for both writer kinds, so compact and pretty text cannot drift apart in key names or
// order.
template <bool kPretty>
void write_localized_text(JsonTextWriter<kPretty>& out, const LocalizedText& text) {
  out.begin_object();
  out.key("en");
  out.string(text.en);
  out.key("zh");
  out.string(text.zh);
  out.end_object();
}

template <bool kPretty>
void write_localized_list(JsonTextWriter<kPretty>& out, const LocalizedList& list) {
  out.begin_object();
  out.key("en");
  write_string_list(out, list.en);
  out.key("zh");
  write_string_list(out, list.zh);
  out.end_object();
}

template <bool kPretty>
void write_package_file(JsonTextWriter<kPretty>& out, const SkillPackageFile& file) {
  out.begin_object();
  out.key("path");
  out.string(file.path);
  out.key("bytes");
  out.number(file.bytes);
  out.key("sha256");
  out.string(file.sha256);
  out.end_object();
}

template <bool kPretty>
void write_bundle(JsonTextWriter<kPretty>& out, const SkillBundle& bundle) {
  out.begin_object();
  out.key("format");
  out.string(bundle.format);
  out.key("url");
  out.string(bundle.url);
  out.key("bytes");
  out.number(bundle.bytes);
  out.key("sha256");
  out.string(bundle.sha256);
  out.end_object();
}

// Writes `files` even when empty, as `[]`. Writes `bundle` only when present, so reading the
// output back leaves an absent bundle absent.
template <bool kPretty>
void write_package(JsonTextWriter<kPretty>& out, const SkillPackage& package) {
  out.begin_object();
  out.key("digest");
  out.string(package.digest);
  out.key("totalBytes");
  out.number(package.total_bytes);
  out.key("files");
  out.begin_array();
  for (const auto& file : package.files) write_package_file(out, file);
  out.end_array();
  if (package.bundle) {
    out.key("bundle");
    write_bundle(out, *package.bundle);
  }
  out.end_object();
}

}  // namespace

// Fails on the first element that is not a string; the partly read list is not returned.
JResult<std::vector<std::string>> read_string_list(Reader& reader) {
  std::vector<std::string> texts;
  if (auto r = read_list_into(reader, "a sequence", texts, read_one_string); !r) {
    return std::unexpected(std::move(r).error());
  }
  return texts;
}

// The table has two fields, so any index other than 0 can only be `zh`.
JResult<LocalizedText> deserialize_localized_text(Reader& reader) {
  LocalizedText text;
  auto r = reader.read_record(kLocalizedText, [&](std::size_t index, Reader& in) {
    return read_into(in, index == 0 ? text.en : text.zh);
  });
  if (!r) return std::unexpected(std::move(r).error());
  return text;
}

// Same index split as the text reader, but each language is a string array. A defaulted language
// that is left out keeps its empty vector.
JResult<LocalizedList> deserialize_localized_list(Reader& reader) {
  LocalizedList list;
  auto r = reader.read_record(kLocalizedList, [&](std::size_t index, Reader& in) {
    return read_list_into(in, "a sequence", index == 0 ? list.en : list.zh, read_one_string);
  });
  if (!r) return std::unexpected(std::move(r).error());
  return list;
}

// Index 3 is `items`, the only field the default case can receive.
JResult<SkillCategory> deserialize_skill_category(Reader& reader) {
  SkillCategory category;
  auto r = reader.read_record(kCategory, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, category.id);
      case 1:
        return read_record_into(in, category.title, deserialize_localized_text);
      case 2:
        return read_record_into(in, category.description, deserialize_localized_text);
      default:
        return read_list_into(in, "a sequence", category.items, read_one_string);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return category;
}

// Index 3 is `bundle`. An explicit null goes through `read_optional_bundle`, and a missing key
// leaves the optional empty.
JResult<SkillPackage> deserialize_skill_package(Reader& reader) {
  SkillPackage package;
  auto r = reader.read_record(kPackage, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, package.digest);
      case 1:
        return read_into(in, package.total_bytes);
      case 2:
        return read_list_into(in, "a sequence", package.files, deserialize_skill_package_file);
      default:
        return read_record_into(in, package.bundle, read_optional_bundle);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return package;
}

// Reads the sizes into `std::uint64_t`. Whether a negative or oversized number fails is up to
// `read_into`.
JResult<SkillPackageFile> deserialize_skill_package_file(Reader& reader) {
  SkillPackageFile file;
  auto r = reader.read_record(kPackageFile, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, file.path);
      case 1:
        return read_into(in, file.bytes);
      default:
        return read_into(in, file.sha256);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return file;
}

// All four fields are required. Their values, such as format "zip" or the URL shape, are judged
// only by the catalog validation.
JResult<SkillBundle> deserialize_skill_bundle(Reader& reader) {
  SkillBundle bundle;
  auto r = reader.read_record(kBundle, [&](std::size_t index, Reader& in) -> JResult<void> {
    switch (index) {
      case 0:
        return read_into(in, bundle.format);
      case 1:
        return read_into(in, bundle.url);
      case 2:
        return read_into(in, bundle.bytes);
      default:
        return read_into(in, bundle.sha256);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return bundle;
}

void serialize_localized_text_compact(CompactWriter& out, const LocalizedText& text) {
  write_localized_text(out, text);
}
void serialize_localized_text_pretty(PrettyWriter& out, const LocalizedText& text) {
  write_localized_text(out, text);
}
// Keys come out sorted, so the order can differ from the text writers; the content is the same.
nlohmann::json serialize_localized_text_value(const LocalizedText& text) {
  return nlohmann::json{{"en", text.en}, {"zh", text.zh}};
}

void serialize_localized_list_compact(CompactWriter& out, const LocalizedList& list) {
  write_localized_list(out, list);
}
void serialize_localized_list_pretty(PrettyWriter& out, const LocalizedList& list) {
  write_localized_list(out, list);
}
// The vectors turn into JSON arrays, so an empty list gives `[]`, never null or a missing key.
nlohmann::json serialize_localized_list_value(const LocalizedList& list) {
  nlohmann::json value = nlohmann::json::object();
  value["en"] = list.en;
  value["zh"] = list.zh;
  return value;
}

// Only a compact form exists for categories. `items` is always written, so a category read with
// the key left out comes back with `"items":[]`.
void serialize_skill_category_compact(CompactWriter& out, const SkillCategory& category) {
  out.begin_object();
  out.key("id");
  out.string(category.id);
  out.key("title");
  serialize_localized_text_compact(out, category.title);
  out.key("description");
  serialize_localized_text_compact(out, category.description);
  out.key("items");
  write_string_list(out, category.items);
  out.end_object();
}

void serialize_skill_package_compact(CompactWriter& out, const SkillPackage& package) {
  write_package(out, package);
}
void serialize_skill_package_pretty(PrettyWriter& out, const SkillPackage& package) {
  write_package(out, package);
}
// Each file goes through the file value writer, so file objects match
// `serialize_skill_package_file_value`.
nlohmann::json serialize_skill_package_value(const SkillPackage& package) {
  nlohmann::json value = nlohmann::json::object();
  value["digest"] = package.digest;
  value["totalBytes"] = package.total_bytes;
  nlohmann::json files = nlohmann::json::array();
  for (const auto& file : package.files) files.push_back(serialize_skill_package_file_value(file));
  value["files"] = std::move(files);
  // Like the text writers, an absent bundle leaves out the key instead of writing null.
  if (package.bundle) value["bundle"] = serialize_skill_bundle_value(*package.bundle);
  return value;
}

void serialize_skill_package_file_compact(CompactWriter& out, const SkillPackageFile& file) {
  write_package_file(out, file);
}
void serialize_skill_package_file_pretty(PrettyWriter& out, const SkillPackageFile& file) {
  write_package_file(out, file);
}
nlohmann::json serialize_skill_package_file_value(const SkillPackageFile& file) {
  return nlohmann::json{{"path", file.path}, {"bytes", file.bytes}, {"sha256", file.sha256}};
}

void serialize_skill_bundle_compact(CompactWriter& out, const SkillBundle& bundle) {
  write_bundle(out, bundle);
}
void serialize_skill_bundle_pretty(PrettyWriter& out, const SkillBundle& bundle) {
  write_bundle(out, bundle);
}
nlohmann::json serialize_skill_bundle_value(const SkillBundle& bundle) {
  return nlohmann::json{{"format", bundle.format},
                        {"url", bundle.url},
                        {"bytes", bundle.bytes},
                        {"sha256", bundle.sha256}};
}

}  // namespace brim
