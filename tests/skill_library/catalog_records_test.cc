// The catalog's small records: what their readers accept and refuse, and their three written
// forms.
#include "skill_library/catalog_records.h"

#include <gtest/gtest.h>

#include <functional>

namespace brim {
namespace {

// One signature for every deserialize_* reader, wrapped in std::function so read_text can take any
// of them.
template <class T>
using Deserialize = std::function<json::JResult<T>(json::Reader&)>;

// Passes the text and the reader for T to json::read_document.
template <class T>
json::JResult<T> read_text(std::string_view text, Deserialize<T> read) {
  return json::read_document<T>(text, read);
}

// One row: the reader's name, the input text and whether that reader should accept it.
struct ShapeCase {
  const char* record;  // which reader
  std::string text;
  bool accepted;
};

// Maps a reader name to its deserialize function and reports only success. An unknown name fails
// the test through ADD_FAILURE, so a misspelt row cannot pass as a refusal.
bool accepted_by(std::string_view record, std::string_view text) {
  if (record == "text")
    return read_text<LocalizedText>(text, deserialize_localized_text).has_value();
  if (record == "list")
    return read_text<LocalizedList>(text, deserialize_localized_list).has_value();
  if (record == "category") {
    return read_text<SkillCategory>(text, deserialize_skill_category).has_value();
  }
  if (record == "package")
    return read_text<SkillPackage>(text, deserialize_skill_package).has_value();
  if (record == "file") {
    return read_text<SkillPackageFile>(text, deserialize_skill_package_file).has_value();
  }
  if (record == "bundle") return read_text<SkillBundle>(text, deserialize_skill_bundle).has_value();
  ADD_FAILURE() << "no reader " << record;
  return false;
}

// 64 characters, the length of a hex SHA-256 digest; the value is only filler.
const std::string kSha = std::string(64, 'a');

// A file record in object form where only the bytes value varies, so each row tests number reading
// alone.
std::string file_with_bytes(std::string_view bytes) {
  return R"({"path":"SKILL.md","bytes":)" + std::string(bytes) + R"(,"sha256":")" + kSha + R"("})";
}

// Every record reads as an object with named keys or as an array in declaration order. An array
// may leave off trailing members that have defaults, such as category items, the package bundle or
// list entries, but never a required one, and it may hold no extras. Duplicate keys, trailing
// commas and null for a required value are refused. bytes must be an unsigned integer that fits in
// 64 bits, with no fraction or exponent. A bundle may be null or complete.
TEST(SkillCatalogRecords, ReadersAcceptTheShapesTheyShouldAndNoOthers) {
  const std::vector<ShapeCase> cases = {
      {"text", R"({"en":"Hi","zh":"你好"})", true},
      {"text", R"({"en":"","zh":""})", true},
      {"text", R"({"en":"Hi"})", false},
      {"text", R"(["a","b"])", true},
      {"text", R"(["a"])", false},
      {"text", R"(["a","b","c"])", false},
      {"text", R"({"en":"a","zh":"b","en":"a"})", false},
      {"text", R"({"en":"a","zh":"b",})", false},
      {"text", R"({"en":null,"zh":"b"})", false},
      {"text", R"({"en":1,"zh":"b"})", false},
      {"text", R"("Hi")", false},
      {"text", "null", false},
      {"list", "{}", true},
      {"list", "[]", true},
      {"list", R"([["a"]])", true},
      {"list", R"([["a"],["b"],["c"]])", false},
      {"list", R"({"en":["a"],"en":["a"]})", false},
      {"list", R"({"en":null})", false},
      {"list", R"({"zh":[1]})", false},
      {"list", R"({"zh":["a",]})", false},
      {"category", R"({"id":"c","title":["a","b"],"description":["c","d"]})", true},
      {"category", R"({"id":"c","title":["a","b"],"description":["c","d"],"items":null})", false},
      {"category", R"({"id":"c","title":["a","b"],"description":["c","d"],"items":["x",2]})",
       false},
      {"category", R"(["c",["a","b"],["c","d"]])", true},
      {"category", R"(["c",["a","b"]])", false},
      {"file", file_with_bytes("0"), true},
      {"file", file_with_bytes("18446744073709551615"), true},
      {"file", file_with_bytes("18446744073709551616"), false},
      {"file", file_with_bytes("-1"), false},
      {"file", file_with_bytes("1.5"), false},
      {"file", file_with_bytes("1.0"), false},
      {"file", file_with_bytes("1e3"), false},
      {"file", file_with_bytes(R"("12")"), false},
      // A key that differs only in letter case is unknown, so `sha256` is missing.
      {"file", R"({"path":"SKILL.md","bytes":1,"SHA256":")" + kSha + R"("})", false},
      // Unknown keys are skipped whatever well-formed value they hold, but must be well formed.
      {"file", R"({"x":{"y":[1,null,{}]},"path":"a","bytes":1,"sha256":"s","z":null})", true},
      {"file", R"({"x":[1,],"path":"a","bytes":1,"sha256":"s"})", false},
      {"file", R"({"x":tru,"path":"a","bytes":1,"sha256":"s"})", false},
      {"file", R"(["a",1,"s"])", true},
      {"file", R"(["a",1])", false},
      {"file", R"(["a",1,"s","t"])", false},
      {"package", R"({"digest":"d","totalBytes":0,"files":[]})", true},
      {"package", R"({"digest":"d","totalBytes":0,"files":null})", false},
      {"package", R"({"digest":"d","totalBytes":0,"files":[],"bundle":null})", true},
      {"package", R"({"digest":"d","totalBytes":0,"files":[],"bundle":{}})", false},
      {"package", R"({"digest":"d","totalBytes":0,"files":[],"bundle":[]})", false},
      {"package",
       R"({"digest":"d","totalBytes":0,"files":[],"bundle":null,"bundle":["zip","u",1,"s"]})",
       false},
      {"package", R"(["d",0,[]])", true},
      {"package", R"(["d",0,[],null])", true},
      {"package", R"(["d",0,[],["zip","u",1,"s"]])", true},
      {"package", R"(["d",0])", false},
      {"package", R"(["d",0,[],null,1])", false},
      {"bundle", R"(["zip","u",1,"s"])", true},
      {"bundle", R"(["zip","u",1])", false},
      {"bundle", R"({"format":"zip","url":"u","bytes":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepted_by(c.record, c.text), c.accepted) << c.record << " " << c.text;
  }
}

// Omitted defaulted members read as default-constructed values, key order does not matter, and a
// missing or null bundle both mean no bundle.
TEST(SkillCatalogRecords, DefaultsAndNoBundleAreReadAsSuch) {
  auto list = read_text<LocalizedList>("{}", deserialize_localized_list);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, LocalizedList{});

  auto category = read_text<SkillCategory>(
      R"({"description":{"zh":"描述","en":"About"},"id":"c","title":["T","标题"]})",
      deserialize_skill_category);
  ASSERT_TRUE(category);
  // The title is given as an array and the description as an object with its keys reversed; both
  // read into the same en, zh order, and items defaults to empty.
  EXPECT_EQ(*category, (SkillCategory{"c", {"T", "标题"}, {"About", "描述"}, {}}));

  for (const char* text : {R"({"digest":"d","totalBytes":3,"files":[]})",
                           R"({"digest":"d","totalBytes":3,"files":[],"bundle":null})"}) {
    auto package = read_text<SkillPackage>(text, deserialize_skill_package);
    ASSERT_TRUE(package) << text;
    EXPECT_FALSE(package->bundle.has_value()) << text;
  }
  auto bundled = read_text<SkillPackage>(
      R"({"bundle":{"sha256":"s","bytes":9,"url":"u","format":"zip"},"files":[["a",1,"h"]],)"
      R"("totalBytes":1,"digest":"d"})",
      deserialize_skill_package);
  ASSERT_TRUE(bundled);
  // Bundle keys in any order land in declaration order: format, url, bytes, sha256. A file given
  // as an array reads the same as its object form.
  EXPECT_EQ(*bundled, (SkillPackage{"d", 1, {{"a", 1, "h"}}, SkillBundle{"zip", "u", 9, "s"}}));
}

// The second file's path holds a quote, a backslash, a control byte 0x01 and a non-ASCII letter to
// exercise escaping. with_bundle adds the optional bundle.
SkillPackage sample_package(bool with_bundle) {
  SkillPackage package{"d1", 13, {{"SKILL.md", 12, "h1"}, {"x/a\"b\\c\x01/é", 1, "h2"}}, {}};
  if (with_bundle)
    package.bundle = SkillBundle{"zip", "https://dl.test/skills/sha256/s.zip", 40, "s"};
  return package;
}

TEST(SkillCatalogRecords, CompactFormKeepsDeclarationOrderAndEscapesOnlyWhatItMust) {
  CompactWriter out;
  serialize_skill_package_compact(out, sample_package(true));
  EXPECT_EQ(
      out.text(),
      R"({"digest":"d1","totalBytes":13,"files":[{"path":"SKILL.md","bytes":12,"sha256":"h1"},)"
      R"({"path":"x/a\"b\\c\u0001/é","bytes":1,"sha256":"h2"}],"bundle":{"format":"zip",)"
      R"("url":"https://dl.test/skills/sha256/s.zip","bytes":40,"sha256":"s"}})");

  CompactWriter without;
  serialize_skill_package_compact(without, sample_package(false));
  // An absent bundle is left out entirely, not written as null.
  EXPECT_EQ(without.text().find("bundle"), std::string::npos);

  CompactWriter category;
  // The empty items list is still written, as [].
  serialize_skill_category_compact(category, SkillCategory{"c", {"a", "b"}, {"c", "d"}, {}});
  EXPECT_EQ(
      category.text(),
      R"({"id":"c","title":{"en":"a","zh":"b"},"description":{"en":"c","zh":"d"},"items":[]})");
}

// The indented form uses two spaces per level with "key": value on one line, and an empty list
// stays "[]" on its key's line. An absent bundle is left out here too.
TEST(SkillCatalogRecords, IndentedFormPutsEachMemberOnItsLineAndEmptyListsOnTheKeyLine) {
  PrettyWriter out;
  out.begin_object();
  out.key("inputs");
  serialize_localized_list_pretty(out, LocalizedList{{"one", "two"}, {}});
  out.key("package");
  serialize_skill_package_pretty(out, SkillPackage{"d", 1, {{"SKILL.md", 1, "h"}}, {}});
  out.end_object();
  EXPECT_EQ(out.text(),
            "{\n"
            "  \"inputs\": {\n"
            "    \"en\": [\n"
            "      \"one\",\n"
            "      \"two\"\n"
            "    ],\n"
            "    \"zh\": []\n"
            "  },\n"
            "  \"package\": {\n"
            "    \"digest\": \"d\",\n"
            "    \"totalBytes\": 1,\n"
            "    \"files\": [\n"
            "      {\n"
            "        \"path\": \"SKILL.md\",\n"
            "        \"bytes\": 1,\n"
            "        \"sha256\": \"h\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

// The value form builds an nlohmann::json object, whose dump sorts keys, unlike the compact form.
// Integers stay unsigned, so the 64-bit maximum survives without turning negative or
// floating-point.
TEST(SkillCatalogRecords, ValueFormSortsKeysAndKeepsIntegersUnsigned) {
  EXPECT_EQ(serialize_skill_package_value(sample_package(true)).dump(),
            R"({"bundle":{"bytes":40,"format":"zip","sha256":"s",)"
            R"("url":"https://dl.test/skills/sha256/s.zip"},"digest":"d1",)"
            R"("files":[{"bytes":12,"path":"SKILL.md","sha256":"h1"},)"
            R"({"bytes":1,"path":"x/a\"b\\c\u0001/é","sha256":"h2"}],"totalBytes":13})");
  // With no bundle, "digest" sorts first.
  EXPECT_TRUE(
      serialize_skill_package_value(sample_package(false)).dump().starts_with(R"({"digest")"));
  const auto big = serialize_skill_package_file_value({"a", 18446744073709551615ull, "h"});
  EXPECT_TRUE(big["bytes"].is_number_unsigned());
  EXPECT_EQ(big["bytes"].get<std::uint64_t>(), 18446744073709551615ull);
  // An empty LocalizedList still has both the en and zh keys.
  EXPECT_EQ(serialize_localized_list_value({}).dump(), R"({"en":[],"zh":[]})");
}

TEST(SkillCatalogRecords, ReadingAndWritingBackDropsUnknownKeysAndInputEscapes) {
  auto text = read_text<LocalizedText>(R"({"zh":"\u4f60\/\u0041","extra":[{}],"en":"a\/b"})",
                                       deserialize_localized_text);
  ASSERT_TRUE(text);
  CompactWriter out;
  serialize_localized_text_compact(out, *text);
  EXPECT_EQ(out.text(), R"({"en":"a/b","zh":"你/A"})");
}

}  // namespace
}  // namespace brim
