// The argument records read from JSON values: both forms and the exact reader texts.
#include "commands/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace brim::commands {
namespace {

using nlohmann::json;

// Runs a reader and answers its failure text, or "" when it read the value.
using Probe = std::function<std::string(const json&)>;

// Checks the argument record readers, each of which reads a JSON value in object form or array
// form and gives a MsgResult holding either the record or a failure text. probe wraps a reader so
// that one table can compare failure texts across record types, with an empty string meaning the
// value was read. Other tests check the decoded values, the single-form readers refusing the other
// form, and ArgReader. ArgReader reads one named key of a command's payload and puts the key and
// the command in front of each failure text.
template <class T>
Probe probe(MsgResult<T> (*read)(const json&)) {
  // The function pointer is captured by value, so the Probe can still be called after probe
  // returns.
  return [read](const json& value) -> std::string {
    auto result = read(value);
    // A successful read maps to the empty string, which is why accepted cases expect "".
    return result ? std::string() : result.error();
  };
}

struct TextCase {
  const char* record;
  const char* value;     // JSON text of the argument's value
  const char* expected;  // the failure text; "" when the value is accepted
};

TEST(ArgumentRecords, ReaderTexts) {
  // readers.at throws on an unknown key, so a mistyped record name in a case fails the test
  // instead of passing silently.
  const std::map<std::string, Probe> readers = {
      {"request", probe(read_core_generate_request)}, {"input", probe(read_core_generate_input)},
      {"query", probe(read_gallery_query_value)},     {"position", probe(read_node_position_value)},
      {"item", probe(read_export_item_value)},
  };
  // In object form, unknown keys are ignored, null is accepted for model, and the wrong kind of
  // value is reported before any missing field. In array form, take ["p","c","x"]: model at index
  // 3 may be left out, so the text names 4, the index of inputs, although only 3 elements were
  // given.
  const TextCase cases[] = {
      // CoreGenerateRequest, object form.
      {"request",
       R"({"projectId":"/p","capability":"image","provider":"x","inputs":[],"values":{}})", ""},
      {"request",
       R"({"projectId":"/p","capability":"image","provider":"x","model":null,"inputs":[],"values":{}})",
       ""},
      {"request", R"({"projectId":"/p","capability":"c","provider":"x","inputs":[],"values":[]})",
       "invalid type: sequence, expected a map"},
      {"request", R"({"projectId":"/p","capability":"c","provider":"x","inputs":[],"values":null})",
       "invalid type: null, expected a map"},
      {"request", R"({"projectId":"/p","capability":"c","provider":"x","inputs":null,"values":{}})",
       "invalid type: null, expected a sequence"},
      {"request", R"({"project_id":"/p","capability":"c","provider":"x","inputs":[],"values":{}})",
       "missing field `projectId`"},
      // A wrong value is found before a missing field, and the key that sorts first wins.
      {"request", R"({"provider":2,"capability":1})",
       "invalid type: integer `1`, expected a string"},
      {"request",
       R"({"projectId":"/p","capability":"c","provider":"x","model":7,"inputs":[],"values":{}})",
       "invalid type: integer `7`, expected a string"},
      {"request", R"("abc")", R"(invalid type: string "abc", expected struct CoreGenerateRequest)"},
      {"request", "null", "invalid type: null, expected struct CoreGenerateRequest"},
      // CoreGenerateRequest, array form: {n} is the first missing field that may not be left out.
      {"request", R"([])", "invalid length 0, expected struct CoreGenerateRequest with 6 elements"},
      {"request", R"(["p"])",
       "invalid length 1, expected struct CoreGenerateRequest with 6 elements"},
      {"request", R"(["p","c"])",
       "invalid length 2, expected struct CoreGenerateRequest with 6 elements"},
      {"request", R"(["p","c","x"])",
       "invalid length 4, expected struct CoreGenerateRequest with 6 elements"},
      {"request", R"(["p","c","x",null])",
       "invalid length 4, expected struct CoreGenerateRequest with 6 elements"},
      {"request", R"(["p","c","x",null,[]])",
       "invalid length 5, expected struct CoreGenerateRequest with 6 elements"},
      {"request", R"(["p","c","x",null,[],{}])", ""},
      {"request", R"(["p","c","x",null,[],{},"extra"])",
       "invalid length 7, expected fewer elements in array"},
      // An element of the wrong kind is reported before the length.
      {"request", R"(["p",2])", "invalid type: integer `2`, expected a string"},
      // Inputs: the texts carry no path.
      {"request",
       R"({"projectId":"/p","capability":"c","provider":"x","inputs":[{"nodeId":"a","role":"r"},{"nodeId":"n"}],"values":{}})",
       "missing field `role`"},
      {"request", R"({"projectId":"/p","capability":"c","provider":"x","inputs":[5],"values":{}})",
       "invalid type: integer `5`, expected struct CoreGenerateInput"},
      {"request",
       R"({"projectId":"/p","capability":"c","provider":"x","inputs":[["n","r","x"]],"values":{}})",
       "invalid length 3, expected fewer elements in array"},
      {"input", R"(["n"])", "invalid length 1, expected struct CoreGenerateInput with 2 elements"},
      // GalleryQuery: every field may be left out, in both forms.
      {"query", "{}", ""},
      {"query", "[]", ""},
      {"query", R"(["cat",["/p"]])", ""},
      {"query", R"({"text":null,"sort":null,"limit":null})", ""},
      {"query", "null", "invalid type: null, expected struct GalleryQuery"},
      {"query", R"({"projectIds":null})", "invalid type: null, expected a sequence"},
      {"query", R"({"nodeTypes":"image"})", R"(invalid type: string "image", expected a sequence)"},
      {"query", R"({"limit":0})", ""},
      {"query", R"({"limit":18446744073709551615})", ""},
      {"query", R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"query", R"({"limit":10.0})", "invalid type: floating point `10.0`, expected u64"},
      {"query", R"({"limit":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {"query", R"({"limit":"10"})", R"(invalid type: string "10", expected u64)"},
      {"query", R"([null,[],[],[],null,null,null])",
       "invalid length 7, expected fewer elements in array"},
      // NodePosition.
      {"position", R"({"id":"a","x":3,"y":-2})", ""},
      {"position", R"({"id":"a","x":1,"y":2,"X":{"ignored":[null]}})", ""},
      {"position", R"(["a",1])", "invalid length 2, expected struct NodePosition with 3 elements"},
      {"position", R"({"id":"a","x":true,"y":2})", "invalid type: boolean `true`, expected f64"},
      {"position", R"({"id":"a","y":2})", "missing field `x`"},
      // ExportItem: optional fields must be there, as null, in the array form.
      {"item", R"({"id":"a","type":"text","title":"t"})", ""},
      {"item", R"(["a","text","t"])",
       "invalid length 3, expected struct ExportItem with 5 elements"},
      {"item", R"(["a","text","t",null,null])", ""},
      {"item", R"({"id":"a","type":"text"})", "missing field `title`"},
  };
  // json::parse turns each text into a JSON value before the reader sees it. So 1e2 arrives as a
  // floating point number and is reported as 100.0, while 18446744073709551615 stays an unsigned
  // integer and fits u64.
  for (const auto& c : cases) {
    // The trace names the record and the value text, so a failing row can be found in the table.
    SCOPED_TRACE(std::string(c.record) + " " + c.value);
    EXPECT_EQ(readers.at(c.record)(json::parse(c.value)), c.expected);
  }
}

TEST(ArgumentRecords, ValuesReadInBothForms) {
  // The array form fills fields in the order projectId, capability, provider, model, inputs,
  // values. The inner ["n-1","source"] is read as a CoreGenerateInput in array form.
  auto request = read_core_generate_request(
      json::parse(R"(["/p","image","acme","m1",[["n-1","source"]],{"b":1,"a":{"z":[]}}])"));
  ASSERT_TRUE(request) << request.error();
  // values is held as a JSON value, so the key order in the input text does not affect the
  // comparison.
  EXPECT_EQ(*request, (CoreGenerateRequest{"/p",
                                           "image",
                                           "acme",
                                           "m1",
                                           {{"n-1", "source"}},
                                           json::parse(R"({"a":{"z":[]},"b":1})")}));

  // The unknown key other is ignored, and fields not given stay empty or unset in the expected
  // record.
  auto query = read_gallery_query_value(
      json::parse(R"({"text":"Cat","taskStates":["local"],"limit":5,"other":1})"));
  ASSERT_TRUE(query) << query.error();
  EXPECT_EQ(*query, (GalleryQuery{"Cat", {}, {}, {"local"}, std::nullopt, 5}));

  auto position = read_node_position_value(json::parse(R"({"id":"a","x":3,"y":-2})"));
  ASSERT_TRUE(position) << position.error();
  // Integers are accepted for the f64 fields x and y, and they compare equal to 3.0 and -2.0.
  EXPECT_EQ(*position, (NodePosition{"a", 3.0, -2.0}));

  // In ExportItem's array form the fourth element fills file_path, and a null fifth element leaves
  // content unset.
  auto item = read_export_item_value(json::parse(R"(["a","image","T","assets/a.png",null])"));
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->file_path, "assets/a.png");
  EXPECT_EQ(item->content, std::nullopt);
}

// Unlike the read_ readers, which take both forms, the _from_map and _from_array readers take one
// form each. A refusal names the kind of value it was given, sequence or map.
TEST(ArgumentRecords, EachFormReaderRefusesTheOtherForm) {
  EXPECT_EQ(node_position_from_map(json::parse(R"(["a",1,2])")).error(),
            "invalid type: sequence, expected struct NodePosition");
  EXPECT_EQ(node_position_from_array(json::parse(R"({"id":"a","x":1,"y":2})")).error(),
            "invalid type: map, expected struct NodePosition");
  // Here content is given as the fifth array element instead of null.
  EXPECT_TRUE(export_item_from_array(json::parse(R"(["a","text","t",null,"hi"])")));
  EXPECT_TRUE(gallery_query_from_map(json::parse("{}")));
  EXPECT_TRUE(core_generate_input_from_map(json::parse(R"({"nodeId":"n","role":"r"})")));
}

// A raw byte payload has no keys, so optional and required reads of the same key fail with the
// same text.
TEST(ArgumentReader, BytesPayloadFailsEveryKeyedArgument) {
  const Payload bytes = RawBytes{1, 2, 3};
  const ArgReader args("core_create_node", bytes);
  const std::string expected =
      "invalid args `title` for command `core_create_node`: command core_create_node expected a "
      "value for key title but the IPC call used a bytes payload";
  EXPECT_EQ(args.optional_text("title").error(), expected);
  EXPECT_EQ(args.text("title").error(), expected);
}

TEST(ArgumentReader, KindsTakeWhatTheyShould) {
  // absent is not a key of the payload, so optional reads of it give nullopt and required reads
  // fail.
  const Payload payload = json::parse(
      R"({"empty":"","int":-4,"big":18446744073709551615,"flag":false,"none":null,"list":[],"any":{"b":[1]}})");
  const ArgReader args("cmd_x", payload);
  EXPECT_EQ(args.text("empty").value(), "");
  EXPECT_EQ(args.number("int").value(), -4.0);
  // number reads into a double, so the largest u64 becomes the nearest double, 2^64. The literal
  // on the right rounds to the same value.
  EXPECT_EQ(args.number("big").value(), 18446744073709551615.0);
  EXPECT_EQ(args.boolean("flag").value(), false);
  EXPECT_EQ(args.optional_text("none").value(), std::nullopt);
  EXPECT_EQ(args.optional_number("absent").value(), std::nullopt);
  EXPECT_EQ(args.text_list("list").value(), std::vector<std::string>{});
  // value accepts any JSON, null included, but the key must still be present.
  EXPECT_EQ(args.value("none").value(), json(nullptr));
  EXPECT_EQ(args.value("any").value(), json::parse(R"({"b":[1]})"));
  EXPECT_EQ(args.value("absent").error(),
            "invalid args `absent` for command `cmd_x`: command cmd_x missing required key absent");
  // Kinds are never converted: an empty string is not read as false, and false is not read as a
  // number.
  EXPECT_EQ(
      args.boolean("empty").error(),
      R"(invalid args `empty` for command `cmd_x`: invalid type: string "", expected a boolean)");
  EXPECT_EQ(args.optional_number("flag").error(),
            "invalid args `flag` for command `cmd_x`: invalid type: boolean `false`, expected f64");
}

}  // namespace
}  // namespace brim::commands
