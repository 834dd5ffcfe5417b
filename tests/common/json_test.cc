/*
 * Tests for the JSON reader and writer. A small `Sample` record is read both from an object keyed
 * by field name and from an array ordered by field position, and malformed documents are checked
 * for their exact message and line/column. Further tests cover string decoding, raw string views,
 * keyed member iteration, integer versus float kinds, and refusal of deep nesting. The writer
 * tests cover the shortest double text with a ".0" marker for whole numbers, pretty and compact
 * forms, and key order for both ordered and sorted JSON types.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brim::json {
namespace {

// A small record with every kind of field, read in both forms.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  // Keeps 1 whenever the defaulted "version" field is absent, because `read_sample` only assigns
  // fields the reader hands it.
  std::uint32_t version = 1;
};

// The index of each spec is the index `read_record` passes to the callback and also the element
// position in the array form, so "name" is 0, "note" is 1 and "version" is 2.
constexpr std::array<FieldSpec, 3> kSampleFields = {{
    {"name", Presence::kRequired},
    {"note", Presence::kOptional},
    {"version", Presence::kDefaulted},
}};

// `read_record` calls the callback once for each known field it finds, with that field's index.
// Unknown members such as "extra" in the first test never reach it, and a missing required field
// is reported by `read_record` itself.
JResult<Sample> read_sample(Reader& reader) {
  Sample s;
  auto r = reader.read_record({"struct Sample", kSampleFields},
                              [&](std::size_t i, Reader& fr) -> JResult<void> {
                                if (i == 0) {
                                  auto v = fr.read_string();
                                  if (!v) return std::unexpected(v.error());
                                  s.name = *v;
                                } else if (i == 1) {
                                  // JSON null becomes an empty optional here, so `{"note":null}`
                                  // leaves `note` empty rather than failing.
                                  auto v = fr.read_optional_string();
                                  if (!v) return std::unexpected(v.error());
                                  s.note = *v;
                                } else {
                                  auto v = fr.read_u32();
                                  if (!v) return std::unexpected(v.error());
                                  s.version = *v;
                                }
                                return {};
                              });
  if (!r) return std::unexpected(r.error());
  return s;
}

// Reduces a whole-document read to "ok" or the error text with its position, so each case below is
// one string comparison.
std::string sample_error(std::string_view text) {
  auto r = read_document<Sample>(text, read_sample);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonReader, ReadsRecordInBothForms) {
  auto obj = read_document<Sample>(R"({"name":"a","extra":[1,{"x":null}],"note":null})",
                                   read_sample);
  ASSERT_TRUE(obj) << obj.error().to_string();
  EXPECT_EQ(obj->name, "a");
  EXPECT_FALSE(obj->note);
  EXPECT_EQ(obj->version, 1u);

  auto seq = read_document<Sample>(R"(["b","n",7])", read_sample);
  ASSERT_TRUE(seq) << seq.error().to_string();
  EXPECT_EQ(seq->name, "b");
  EXPECT_EQ(seq->note, "n");
  EXPECT_EQ(seq->version, 7u);

  // A defaulted field at the end of the positional form may be left out.
  auto short_seq = read_document<Sample>(R"(["c",null])", read_sample);
  ASSERT_TRUE(short_seq) << short_seq.error().to_string();
  EXPECT_EQ(short_seq->version, 1u);
}

TEST(JsonReader, MessagesAndPositions) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A position points at the last byte consumed when the fault is found. For `{"name":5}` the
  // prefix `{"name":` is 8 bytes, so the 5 is column 9. For the duplicate case the second key's
  // closing quote is byte 18. A missing field is reported at the closing brace, and a leading
  // byte-order mark is not accepted as the start of a value.
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\n  \"note\": \"x\"\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {R"({"name":"a","version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {R"({"name":"a","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"name":"a","version":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 25"},
      {R"({"name":"a","version":null})", "invalid type: null, expected u32 at line 1 column 26"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements at line 1 column 5"},
      {R"(["a",null,1,2])", "trailing characters at line 1 column 12"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a" "b"})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":01})", "invalid number at line 1 column 10"},
      {R"({"name":"a","version":1e999})", "number out of range at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sample_error(c.text), c.message);
  }
}

TEST(JsonReader, EmptyInputReportsLineOne) {
  // Nothing was read, so the position is the start: line 1, column 0.
  EXPECT_EQ(sample_error(""), "EOF while parsing a value at line 1 column 0");
}

TEST(JsonReader, StringsDecodeEscapesAndRefuseBrokenText) {
  Reader ok(R"("a\"b\\c\/d\u00e9\ud83d\ude00\n")");
  auto s = ok.read_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n");

  Reader lone(R"("\udc00")");
  EXPECT_FALSE(lone.read_string());
  Reader bad_utf8("\"a\xFF\"");
  auto bad = bad_utf8.read_string();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid unicode code point");
}

// A raw string is a view into the text, its escapes left for the caller; its syntax is checked
// all the same. Members come with their keys, in order.
TEST(JsonReader, RawStringsAreViewsAndMembersComeWithTheirKeys) {
  const std::string text = R"({"a": "x\/y\u0041", "b": [1, {"c": true}], "d": "plain"})";
  std::vector<std::string> keys;
  std::vector<std::string_view> raws;
  Reader reader(text);
  auto read =
      reader.read_members("an object", [&](const std::string& key, Reader& value) -> JResult<void> {
        keys.push_back(key);
        // Non-string values are passed over, so the "b" array gives a key but no raw entry. This
        // is why `raws` ends up holding two entries for three keys.
        if (value.peek() != '"') return value.skip_value();
        auto raw = value.read_raw_string();
        if (!raw) return std::unexpected(raw.error());
        raws.push_back(*raw);
        return {};
      });
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(raws, (std::vector<std::string_view>{R"(x\/y\u0041)", "plain"}));
  // These two bounds show the raw string points inside `text` rather than into a copy. The `text`
  // variable must therefore outlive `raws`.
  EXPECT_GE(raws[0].data(), text.data());
  EXPECT_LT(raws[0].data(), text.data() + text.size());

  // Raw reading skips decoding but not checking: bad escapes, control characters, invalid UTF-8
  // and an unclosed string are all still refused.
  for (const std::string& bad :
       {std::string(R"("a\q")"), std::string(R"("a\u12G4")"), std::string("\"a\nb\""),
        std::string("\"\xff\""), std::string(R"("abc)")}) {
    Reader r(bad);
    EXPECT_FALSE(r.read_raw_string()) << bad;
  }
  Reader number("5");
  EXPECT_EQ(number.read_raw_string().error().message,
            "invalid type: integer `5`, expected a string");
  // `read_members` refuses bad member syntax and also any value that is not an object, such as
  // `[]`.
  for (const std::string& bad : {std::string(R"({"a" 1})"), std::string(R"({"a": 1,})"),
                                 std::string(R"({1: 2})"), std::string("[]")}) {
    Reader r(bad);
    EXPECT_FALSE(r.read_members("an object", [](const std::string&, Reader& v) {
      return v.skip_value();
    })) << bad;
  }
}

TEST(JsonReader, ValuesKeepIntegerAndFloatKinds) {
  // 18446744073709551615 does not fit a signed 64-bit integer, so it stays unsigned.
  // -9223372036854775808 is the smallest signed value. `2.50` and `1e3` are floats because of
  // their fraction or exponent, even though 1e3 is whole. In the output the keys come back sorted
  // and 1e3 is written as 1000.0.
  Reader r(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":2.50,"big":1e3})");
  auto v = r.read_value();
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_EQ(to_compact(*v), R"({"big":1000.0,"f":2.5,"i":-9223372036854775808,"u":18446744073709551615})");
}

TEST(JsonReader, DeepNestingIsRefusedNotACrash) {
  // 100000 unclosed brackets would go far past the nesting limit, so the reader must stop with an
  // error instead of recursing until the stack runs out.
  std::string deep(100000, '[');
  Reader r(deep);
  auto v = r.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(JsonWriter, FormatsDoublesShortestWithWholeMarker) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers up to 1e15 are written out in full with ".0", while 1e16 switches to an
  // exponent. -0.0 keeps its sign, and 5e-324 is the shortest text for the smallest subnormal.
  // Every case must read back to the identical double.
  const Case cases[] = {
      {120.0, "120.0"},   {0.1, "0.1"},      {-2.5, "-2.5"},         {1e16, "1e16"},
      {1e15, "1000000000000000.0"},          {1.5e-7, "1.5e-7"},     {0.0001, "0.0001"},
      {123456.789, "123456.789"},            {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0, "0.0"},       {-0.0, "-0.0"},    {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_double(c.value), c.text);
    // Reads back to the same value.
    Reader r(c.text);
    auto back = r.read_f64();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

TEST(JsonWriter, PrettyAndCompactForms) {
  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  rec["z"] = "a/b\"c\\\x01\xC3\xA9";
  rec["a"] = nlohmann::ordered_json::array({1, 2.0, nullptr, true});
  rec["e"] = nlohmann::ordered_json::array();
  rec["o"] = nlohmann::ordered_json::object();
  EXPECT_EQ(to_compact(rec), "{\"z\":\"a/b\\\"c\\\\\\u0001\xC3\xA9\",\"a\":[1,2.0,null,true],\"e\":[],\"o\":{}}");
  EXPECT_EQ(to_pretty(rec),
            "{\n  \"z\": \"a/b\\\"c\\\\\\u0001\xC3\xA9\",\n  \"a\": [\n    1,\n    2.0,\n    null,\n"
            "    true\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
  // Held values come out with keys in ascending byte order at every depth.
  nlohmann::json held = nlohmann::json::parse(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}],"\u00e9":0,"Z":0})");
  // Sorted by byte: "Z" (0x5A) comes before "a", and the key é, whose first byte is 0xC3, comes
  // after every ASCII key. Nested objects inside arrays are sorted as well.
  EXPECT_EQ(to_compact(held), "{\"Z\":0,\"a\":[{\"c\":2,\"d\":1}],\"b\":{\"x\":2,\"y\":1},\"\xC3\xA9\":0}");
}

}  // namespace
}  // namespace brim::json
