// The catalog document and its skill entries: reading rules, positional forms, and the three
// written forms of a skill.
#include "skill_library/catalog.h"

#include <gtest/gtest.h>

namespace brim {
namespace {

// A skill in object form with every key, in an order other than the written one.
const std::string kSkill =
    R"({"route":"r","outputs":{"en":["o"]},"inputs":{},"bestFor":["b","乙"],)"
    R"("summary":["s","丙"],"title":{"en":"T","zh":"题"},"capabilities":["x","y"],)"
    R"("package":["d",1,[["SKILL.md",1,"h"]]],"skillPath":"skills/a/SKILL.md","path":"skills/a",)"
    R"("category":"c","status":"live","version":"1.0.0","name":"a","id":"a"})";

// The same skill in positional form.
const std::string kSkillPositional =
    R"(["a","a","1.0.0","live","c","skills/a","skills/a/SKILL.md",["d",1,[["SKILL.md",1,"h"]]],)"
    R"(["x","y"],["T","题"],["s","丙"],["b","乙"],[[],[]],[["o"]],"r"])";

// Builds an object-form catalog with the six authority members (version 2) and pastes `members` as
// written before the closing brace, so callers must start `members` with a comma. An empty
// `members` gives a catalog with no "skills" key, which the reader refuses.
std::string catalog_with(std::string_view members) {
  return R"({"version":2,"kind":"k","updatedAt":"u","repository":"o/r","repoUrl":"https://r",)"
         R"("sourceCommit":"c")" +
         std::string(members) + "}";
}

// `skills` is pasted inside the array as written, so several skills must already be joined with
// commas.
std::string catalog_with_skills(std::string_view skills) {
  return catalog_with(R"(,"skills":[)" + std::string(skills) + "]");
}

// `skill` with `key`'s member replaced by `member` (or removed when empty).
std::string skill_with(std::string_view key, std::string_view member) {
  // Only top-level keys of kSkill are meant: `key` must be present, because a missing key would
  // leave `at` as npos.
  std::string text = kSkill;
  // Matching the quotes and colon too keeps a key from matching inside a longer key or inside a
  // string value, for example "path" inside "skillPath".
  const std::string quoted = "\"" + std::string(key) + "\":";
  const auto at = text.find(quoted);
  // The scan starts right after the colon and stops at the first comma or closing bracket at depth
  // 0. That is where the value ends: at the comma for "inputs":{} and at the final brace for the
  // last member "id". Quotes are not tracked, so this relies on kSkill's strings holding no commas
  // or brackets.
  std::size_t end = at + quoted.size();
  int depth = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  if (member.empty()) {
    // Drop the member and the comma after it.
    text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
    // Removing the last member ("id") leaves `"name":"a",}`, so the comma before it is dropped as
    // well, giving `"name":"a"}`.
    if (text[at - 1] == ',' && text[at] == '}') text.erase(at - 1, 1);
  } else {
    // The comma after the value stays, so `member` is a whole `"key":value` text and may hold
    // several members, as the repeated-id case does.
    text.replace(at, end - at, member);
  }
  return text;
}

// The positional skill lists the same fifteen values in the written key order, from id through
// route, with title, summary and bestFor as [en, zh] pairs.
TEST(SkillCatalogDocument, ObjectAndPositionalFormsReadAlike) {
  auto object_form = parse_skill_catalog(catalog_with_skills(kSkill));
  auto positional = parse_skill_catalog(catalog_with_skills(kSkillPositional));
  ASSERT_TRUE(object_form) << object_form.error().to_string();
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*object_form, *positional);
  const CatalogSkill& skill = object_form->skills.at(0);
  // Object `{}` and positional `[[],[]]` both read as an empty list for each language.
  EXPECT_EQ(skill.inputs, LocalizedList{});
  // `{"en":["o"]}` reads with an empty zh list, so a missing language is read as empty rather than
  // refused.
  EXPECT_EQ(skill.outputs, (LocalizedList{{"o"}, {}}));
  EXPECT_EQ(skill.best_for, (LocalizedText{"b", "乙"}));

  // A positional catalog is eight values: version, kind, updatedAt, repository, repoUrl,
  // sourceCommit, categories and skills. The cases in the next test refuse seven and nine.
  auto whole_positional =
      parse_skill_catalog(R"([2,"k","u","o/r","https://r","c",[],[)" + kSkillPositional + "]]");
  ASSERT_TRUE(whole_positional) << whole_positional.error().to_string();
  EXPECT_EQ(*whole_positional, *object_form);
}

struct DocumentCase {
  std::string name;
  std::string text;
  bool accepted;
};

TEST(SkillCatalogDocument, ReaderRefusesEveryFaultOfTheRules) {
  const std::string skills = R"(,"skills":[])";
  // Under an unknown top-level key, 127 nested arrays are still skipped, while 128 go over the
  // reader's nesting limit.
  std::string deep_ok(127, '[');
  deep_ok += std::string(127, ']');
  std::string deep_bad(128, '[');
  deep_bad += std::string(128, ']');
  // Absent optional members are accepted, but null in their place is refused. Keys match
  // case-sensitively and may not repeat, and unknown keys may hold any well-formed value.
  const std::vector<DocumentCase> cases = {
      {"no categories", catalog_with(skills), true},
      {"categories null", catalog_with(R"(,"categories":null)" + skills), false},
      {"skills missing", catalog_with(""), false},
      {"empty skills", catalog_with(skills), true},
      {"version repeated", catalog_with(R"(,"version":2)" + skills), false},
      {"Version is unknown, version missing",
       R"({"Version":2,"kind":"k","updatedAt":"u","repository":"o/r","repoUrl":"r",)"
       R"("sourceCommit":"c","skills":[]})",
       false},
      {"unknown keys of any value",
       catalog_with(R"(,"x":{"a":[1,{"b":null}]},"y":null,"z":[])" + skills), true},
      {"unknown key malformed", catalog_with(R"(,"x":{"a":}")" + skills), false},
      {"skipped nesting within the limit", catalog_with(",\"x\":" + deep_ok + skills), true},
      {"skipped nesting over the limit", catalog_with(",\"x\":" + deep_bad + skills), false},
      {"trailing white space", catalog_with(skills) + " \n\t\r\n", true},
      {"trailing text", catalog_with(skills) + " x", false},
      {"byte-order mark", "\xEF\xBB\xBF" + catalog_with(skills), false},
      {"comment", "/*c*/" + catalog_with(skills), false},
      {"raw control character", catalog_with(",\"x\":\"a\tb\"" + skills), false},
      {"invalid UTF-8 in a kept string",
       R"({"version":2,"kind":"k\xff","updatedAt":"u","repository":"o/r","repoUrl":"r",)"
       R"("sourceCommit":"c","skills":[]})",
       false},
      {"positional catalog of 7", R"([2,"k","u","o/r","r","c",[]])", false},
      {"positional catalog of 9", R"([2,"k","u","o/r","r","c",[],[],1])", false},
      {"skill without version", catalog_with_skills(skill_with("version", "")), true},
      {"skill version null", catalog_with_skills(skill_with("version", R"("version":null)")),
       false},
      {"skill without capabilities", catalog_with_skills(skill_with("capabilities", "")), true},
      {"skill capabilities null",
       catalog_with_skills(skill_with("capabilities", R"("capabilities":null)")), false},
      {"skill id repeated", catalog_with_skills(skill_with("id", R"("id":"a","id":"a")")), false},
      {"skill without route", catalog_with_skills(skill_with("route", "")), false},
      {"skill Route is unknown", catalog_with_skills(skill_with("route", R"("Route":"r")")), false},
      {"positional skill of 14",
       catalog_with_skills(kSkillPositional.substr(0, kSkillPositional.size() - 5) + "]"), false},
      {"positional skill of 16",
       catalog_with_skills(kSkillPositional.substr(0, kSkillPositional.size() - 1) + ",1]"), false},
  };
  // Each case is reported by name, with the reader's error when it refused, so one failure does
  // not hide the others.
  for (const auto& c : cases) {
    auto read = parse_skill_catalog(c.text);
    EXPECT_EQ(read.has_value(), c.accepted)
        << c.name << ": " << (read ? "read" : read.error().to_string());
  }
}

TEST(SkillCatalogDocument, CatalogVersionIsAWholeNumberWithin32Bits) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2", true},    {"0", true},    {"4294967295", true}, {"4294967296", false}, {"-1", false},
      {"2.0", false}, {"2e0", false}, {"\"2\"", false},     {"null", false}};
  for (const auto& [version, accepted] : cases) {
    std::string text = catalog_with(R"(,"skills":[])");
    // The 11 replaced characters are exactly `"version":2`, the first member written by
    // catalog_with.
    text.replace(text.find("\"version\":2"), 11, "\"version\":" + version);
    auto read = parse_skill_catalog(text);
    EXPECT_EQ(read.has_value(), accepted) << version;
    if (read) {
      // Each accepted text reads back unchanged, so "4294967295", the largest 32-bit unsigned
      // value, is taken whole, while one more, a sign, a fraction, an exponent, a string or null
      // is refused.
      EXPECT_EQ(std::to_string(read->version), version);
    }
  }
}

// With 100000 nested arrays the reader still answers with its limit message rather than a syntax
// error.
TEST(SkillCatalogDocument, DeepNestingIsRefusedWithTheReadersLimitMessage) {
  const std::string text = catalog_with(",\"x\":" + std::string(100000, '[') +
                                        std::string(100000, ']') + ",\"skills\":[]");
  auto read = parse_skill_catalog(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "recursion limit exceeded");
}

// The input has its keys in reverse order, an unknown "extra", an escaped `\/` in repoUrl and a
// skill without a version. The reply drops "extra", writes the table order, unescapes the slash,
// and writes the defaults out: categories [] and version "".
TEST(SkillCatalogDocument, ReplyIsCompactInTableOrderWithDefaultsWrittenOut) {
  auto catalog = parse_skill_catalog(
      R"({"skills":[)" + skill_with("version", "") +
      R"(],"sourceCommit":"c","repoUrl":"https:\/\/r","repository":"o/r","updatedAt":"u",)"
      R"("kind":"k","extra":1,"version":2})");
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(serialize_skill_catalog_result(*catalog),
            R"({"version":2,"kind":"k","updatedAt":"u","repository":"o/r","repoUrl":"https://r",)"
            R"("sourceCommit":"c","categories":[],"skills":[{"id":"a","name":"a","version":"",)"
            R"("status":"live","category":"c","path":"skills/a","skillPath":"skills/a/SKILL.md",)"
            R"("package":{"digest":"d","totalBytes":1,"files":[{"path":"SKILL.md","bytes":1,)"
            R"("sha256":"h"}]},"capabilities":["x","y"],"title":{"en":"T","zh":"题"},)"
            R"("summary":{"en":"s","zh":"丙"},"bestFor":{"en":"b","zh":"乙"},)"
            R"("inputs":{"en":[],"zh":[]},"outputs":{"en":["o"],"zh":[]},"route":"r"}]})");
}

// Unlike the compact reply, the value form's keys come out sorted by bytes, whatever the order of
// the input.
TEST(SkillCatalogDocument, SkillValueFormPrintsKeysInByteOrder) {
  auto catalog = parse_skill_catalog(catalog_with_skills(kSkill));
  ASSERT_TRUE(catalog);
  const auto value = serialize_catalog_skill_value(catalog->skills.at(0));
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bestFor", "capabilities", "category", "id", "inputs",
                                            "name", "outputs", "package", "path", "route",
                                            "skillPath", "status", "summary", "title", "version"}));
}

TEST(SkillCatalogDocument, SkillReadBackFromItsOwnFormsIsUnchanged) {
  auto catalog = parse_skill_catalog(catalog_with_skills(kSkill));
  ASSERT_TRUE(catalog);
  const CatalogSkill& skill = catalog->skills.at(0);
  CompactWriter compact;
  serialize_catalog_skill_compact(compact, skill);
  // The pretty writer starts at depth 3, which the checks after the loop measure in two-space
  // steps.
  PrettyWriter pretty(3);
  serialize_catalog_skill_pretty(pretty, skill);
  // Each of the three written forms must read back into a skill equal to the one written.
  for (const std::string& text :
       {compact.text(), pretty.text(), serialize_catalog_skill_value(skill).dump()}) {
    auto again = json::read_document<CatalogSkill>(text, deserialize_catalog_skill);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, skill);
  }
  // Indented at depth 3: the keys stand four levels deep, the closing brace three.
  EXPECT_NE(pretty.text().find("\n        \"id\": \"a\""), std::string::npos) << pretty.text();
  EXPECT_TRUE(pretty.text().ends_with("\n      }"));
}

}  // namespace
}  // namespace brim
