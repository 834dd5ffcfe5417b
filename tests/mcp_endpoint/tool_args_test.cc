// The argument decoders: the message of every kind of failure, as agents read it through the call
// path, and the records that valid arguments decode to.
#include "mcp_endpoint/request/tool_args.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tools_fixture.h"

namespace brim::mcp {
namespace {

using nlohmann::json;

// One decode failure: which tool, its arguments as JSON text, and the decoder's own message
// without the prefix the call path adds.
struct DecodeCase {
  const char* label;
  const char* tool;
  const char* arguments;  // JSON text; "" for no arguments at all
  const char* message;    // the decoder's message
};

// The required generate fields without braces, so a case can append members and wrap the whole in
// braces itself.
constexpr std::string_view kGenerateBase =
    R"("project_id":"p","capability":"c","provider":"v","values":{})";

const DecodeCase kFailures[] = {
    {"generate without fields", "generate_on_node", "{}", "missing field `project_id`"},
    {"estimate without fields", "estimate_generation", "{}", "missing field `project_id`"},
    {"create project without fields", "create_project", "{}", "missing field `name`"},
    {"camelCase key is not the field", "open_project", R"({"projectId":"/p"})",
     "missing field `project_id`"},
    {"requestId is not request_id", "create_project", R"({"name":"a","requestId":"r"})",
     "missing field `request_id`"},
    {"integer for a text", "list_project_graph", R"({"project_id":7})",
     "invalid type: integer `7`, expected a string"},
    {"object for a text", "list_project_graph", R"({"project_id":{"a":1}})",
     "invalid type: map, expected a string"},
    {"array for values", "generate_on_node",
     R"({"project_id":"p","capability":"c","provider":"v","inputs":[],"values":[]})",
     "invalid type: sequence, expected a map"},
    {"first key in byte order wins", "generate_on_node", R"({"values":"s","capability":1})",
     "invalid type: integer `1`, expected a string"},
    {"wrong value before missing field", "generate_on_node", R"({"values":"s"})",
     "invalid type: string \"s\", expected a map"},
    {"positional input of one", "estimate_generation", R"({"inputs":[["n1"]]})",
     "invalid length 1, expected struct GenerateInput with 2 elements"},
    {"positional input of none", "estimate_generation", R"({"inputs":[[]]})",
     "invalid length 0, expected struct GenerateInput with 2 elements"},
    {"positional input of three", "estimate_generation", R"({"inputs":[["a","b","c"]]})",
     "invalid length 3, expected fewer elements in array"},
    {"positional input with a bad first element", "estimate_generation", R"({"inputs":[[1]]})",
     "invalid type: integer `1`, expected a string"},
    {"input as a string", "estimate_generation", R"({"inputs":["n1"]})",
     "invalid type: string \"n1\", expected struct GenerateInput"},
    {"input object without role", "estimate_generation", R"({"inputs":[{"node_id":"n"}]})",
     "missing field `role`"},
    {"null inputs", "generate_on_node", R"({"inputs":null})",
     "invalid type: null, expected a sequence"},
    {"null list", "search_assets", R"({"project_ids":null})",
     "invalid type: null, expected a sequence"},
    {"integer in a text list", "search_assets", R"({"node_types":["image",2]})",
     "invalid type: integer `2`, expected a string"},
    {"negative limit", "search_assets", R"({"limit":-1})",
     "invalid value: integer `-1`, expected usize"},
    {"whole limit with a fraction", "search_assets", R"({"limit":10.0})",
     "invalid type: floating point `10.0`, expected usize"},
    {"limit with an exponent", "search_assets", R"({"limit":1e2})",
     "invalid type: floating point `100.0`, expected usize"},
    {"limit beyond 64 bits", "search_assets", R"({"limit":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected usize"},
    {"limit as text", "search_assets", R"({"limit":"5"})",
     "invalid type: string \"5\", expected usize"},
    {"string shown escaped", "search_assets", R"({"limit":"a\"b\\c\nd\u0001"})",
     "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected usize"},
    {"boolean for a number", "create_node", R"({"x":true})",
     "invalid type: boolean `true`, expected f64"},
    {"text for a number", "create_node", R"({"y":"1"})",
     "invalid type: string \"1\", expected f64"},
    {"title sorts before x", "create_node", R"({"x":true,"title":5})",
     "invalid type: integer `5`, expected a string"},
    {"null export list", "export_project", R"({"project_id":"p","node_ids":null})",
     "invalid type: null, expected a sequence"},
    {"membership without ids", "set_gallery_membership", R"({"project_id":"p"})",
     "missing field `node_ids`"},
    {"membership without flag", "set_gallery_membership", R"({"project_id":"p","node_ids":[]})",
     "missing field `in_gallery`"},
    {"integer flag", "set_gallery_membership", R"({"project_id":"p","node_ids":[],"in_gallery":1})",
     "invalid type: integer `1`, expected a boolean"},
    {"null flag", "set_gallery_membership", R"({"project_id":"p","node_ids":[],"in_gallery":null})",
     "invalid type: null, expected a boolean"},
    {"integer in membership ids", "set_gallery_membership",
     R"({"project_id":"p","node_ids":["n",7],"in_gallery":true})",
     "invalid type: integer `7`, expected a string"},
    {"delete with node only", "delete_node", R"({"node_id":"n"})", "missing field `project_id`"},
    {"delete without arguments", "delete_node", "", "missing field `project_id`"},
    {"null required text", "delete_node", R"({"project_id":null})",
     "invalid type: null, expected a string"},
    {"read skill without arguments", "read_skill", "", "missing field `skill_key`"},
    {"read skill with null arguments", "read_skill", "null", "missing field `skill_key`"},
    {"text path", "read_skill", R"({"skill_key":"k","path":3.5})",
     "invalid type: floating point `3.5`, expected a string"},
};

class DecodeFailures : public testing::ToolsTest {};

// Every failure is answered as a tool result, not as a JSON-RPC error.
TEST_F(DecodeFailures, EachIsOneTextResultMarkedAsAnErrorAndNoHandlerRuns) {
  for (const DecodeCase& c : kFailures) {
    SCOPED_TRACE(c.label);
    std::optional<json> arguments;
    // An empty arguments string means the call carries no arguments. "null" parses to a JSON null,
    // and both end in missing field `skill_key`.
    if (*c.arguments) arguments = json::parse(c.arguments);
    testing::ToolAnswer answer = call(c.tool, arguments);
    ASSERT_FALSE(answer.rpc_error) << answer.rpc_error->message;
    const std::string text = std::string("failed to deserialize parameters: ") + c.message;
    nlohmann::ordered_json item = {{"type", "text"}, {"text", text}};
    nlohmann::ordered_json expected = {{"content", nlohmann::ordered_json::array({item})},
                                       {"isError", true}};
    // The dump comparison fixes the member order: content, then isError. There is exactly one text
    // item.
    EXPECT_EQ(answer.result.dump(), expected.dump());
    EXPECT_EQ(answer.text(), std::string("failed to deserialize parameters: ") + c.message);
    EXPECT_TRUE(answer.is_error());
    EXPECT_FALSE(answer.result.contains("structuredContent"));
  }
  // Nothing reached the core: no project was made, no notice was sent.
  EXPECT_TRUE(sink_->take().empty());
}

TEST(DecodeArguments, OptionalValuesAbsentOrNullAndListsEmptyWhenLeftOut) {
  auto search = decode_arguments<SearchAssetsArgs>(json::object());
  ASSERT_TRUE(search) << search.error();
  // An empty object decodes to the default record: no optional values and empty lists.
  EXPECT_EQ(*search, SearchAssetsArgs{});
  auto nulls = decode_arguments<SearchAssetsArgs>(
      json::parse(R"({"text":null,"sort":null,"limit":null,"extra":[1,{"a":2}]})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, SearchAssetsArgs{});
  // An empty text is a given value, not an absent one.
  auto empty_text = decode_arguments<SearchAssetsArgs>(json::parse(R"({"text":"","sort":""})"));
  ASSERT_TRUE(empty_text);
  EXPECT_EQ(empty_text->text, "");
  EXPECT_EQ(empty_text->sort, "");

  // The decoder takes a limit of 0. The 1 to 500 range is enforced later by the search itself, as
  // the search tests show.
  auto limits = decode_arguments<SearchAssetsArgs>(json::parse(R"({"limit":0})"));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->limit, 0u);
  // The largest 64-bit value still decodes. One more is refused as a floating point number in
  // kFailures.
  limits = decode_arguments<SearchAssetsArgs>(json::parse(R"({"limit":18446744073709551615})"));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->limit, std::numeric_limits<std::uint64_t>::max());

  // Strings are not trimmed and may be empty. A null title becomes nullopt, like the other three
  // optional members.
  auto update = decode_arguments<UpdateNodeArgs>(
      json::parse(R"({"project_id":" p ","node_id":"","title":null})"));
  ASSERT_TRUE(update);
  EXPECT_EQ(*update,
            (UpdateNodeArgs{" p ", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // "nodeIds" is not the field node_ids and is ignored, so node_ids stays empty instead of
  // failing.
  auto exported = decode_arguments<ExportProjectArgs>(json::parse(R"({"project_id":"p",
      "nodeIds":["n"]})"));
  ASSERT_TRUE(exported);
  EXPECT_TRUE(exported->node_ids.empty());

  // The unknown member "content" is ignored.
  auto imported = decode_arguments<ImportFileArgs>(
      json::parse(R"({"project_id":"p","source_path":"/a.png","content":"skipped"})"));
  ASSERT_TRUE(imported) << imported.error();

  auto membership = decode_arguments<SetGalleryMembershipArgs>(
      json::parse(R"({"project_id":"p","node_ids":[],"in_gallery":false})"));
  ASSERT_TRUE(membership) << membership.error();
}

TEST(DecodeArguments, NumbersBecomeDoublesAndInputsTakeBothForms) {
  auto node = decode_arguments<CreateNodeArgs>(
      json::parse(R"({"project_id":"p","node_type":"text","x":10,"y":-3})"));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->x, 10.0);
  EXPECT_EQ(node->y, -3.0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. It becomes 9007199254740992.0, which
  // is 2^53.
  node = decode_arguments<CreateNodeArgs>(
      json::parse(R"({"project_id":"p","node_type":"text","x":2.5,"y":9007199254740993})"));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->x, 2.5);
  EXPECT_EQ(node->y, 9007199254740992.0);

  // Inputs take two forms: a two-element array [node_id, role], or an object whose extra members
  // are ignored. Both decode to the same record. An empty project_id is accepted, and a null model
  // counts as absent.
  auto by_position = decode_arguments<GenerateArgs>(json::parse(
      R"({"project_id":"","capability":"c","provider":"v","model":null,"values":{"k":[1]},
          "inputs":[["n1","image"],{"role":"prompt","node_id":"n2","extra":0}]})"));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->inputs, (std::vector<GenerateInput>{{"n1", "image"}, {"n2", "prompt"}}));
  EXPECT_FALSE(by_position->model);
  EXPECT_EQ(by_position->values, json::parse(R"({"k":[1]})"));

  auto empty_model = decode_arguments<GenerateArgs>(
      json::parse(std::string("{") + std::string(kGenerateBase) + R"(,"inputs":[],"model":""})"));
  ASSERT_TRUE(empty_model) << empty_model.error();
  EXPECT_EQ(empty_model->model, "");
}

}  // namespace
}  // namespace brim::mcp
