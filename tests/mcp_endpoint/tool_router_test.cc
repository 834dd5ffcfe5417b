// The session's tool list (names, descriptions, schemas byte for byte, order) and the call path:
// lookup, the forms of a call result, and what reaches the agent as a protocol error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_writer.h"
#include "mcp_endpoint/call_result.h"
#include "mcp_endpoint/request/input_schemas.h"
#include "mcp_endpoint/request/tool_args.h"
#include "mcp_endpoint/tool_registry.h"
#include "tools_fixture.h"

namespace brim::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Shared fragments are spliced into the expected schema strings by literal concatenation; DRAFT
// carries its own trailing comma, so the text that follows it continues the object directly.
#define DRAFT R"("$schema":"https://json-schema.org/draft/2020-12/schema",)"
#define OPT_TEXT R"({"default":null,"type":["string","null"]})"
#define OPT_NUMBER R"({"default":null,"format":"double","type":["number","null"]})"
#define TEXT_LIST R"({"items":{"type":"string"},"type":"array"})"
// DEFAULTED_LIST differs from TEXT_LIST only by its empty-array default, and keys inside every
// fragment are in ascending byte order, as the compared compact output has them.
#define DEFAULTED_LIST R"({"default":[],"items":{"type":"string"},"type":"array"})"

// Schema of the tools that take no arguments; unlike the others it carries no DRAFT marker.
constexpr const char* kEmpty = R"({"properties":{},"type":"object"})";
constexpr const char* kProjectIdOnly =
    "{" DRAFT R"("properties":{"project_id":{"type":"string"}},"required":["project_id"],)"
    R"("type":"object"})";
// Shared by estimate_generation and generate_on_node; the element type of inputs is referenced
// through $defs instead of being written inline.
constexpr const char* kGenerate =
    R"({"$defs":{"GenerateInput":{"properties":{"node_id":{"type":"string"},)"
    R"("role":{"type":"string"}},"required":["node_id","role"],"type":"object"}},)" DRAFT
    R"("properties":{"capability":{"type":"string"},)"
    R"("inputs":{"items":{"$ref":"#/$defs/GenerateInput"},"type":"array"},)"
    R"("model":)" OPT_TEXT R"(,"project_id":{"type":"string"},"provider":{"type":"string"},)"
    R"("values":{"additionalProperties":true,"type":"object"}},)"
    R"("required":["project_id","capability","provider","inputs","values"],"type":"object"})";

// One expected tools/list entry. Only the length of each description is pinned, counted in code
// points as characters() computes it, not its text.
struct ToolSpec {
  const char* name;
  std::size_t description_length;
  const char* schema;
};

// In the order tools/list answers them: ascending byte order of the name.
const ToolSpec kTools[] = {
    {"create_node", 63,
     "{" DRAFT R"("properties":{"content":)" OPT_TEXT R"(,"node_type":{"type":"string"},)"
     R"("project_id":{"type":"string"},"title":)" OPT_TEXT R"(,"x":)" OPT_NUMBER
     R"(,"y":)" OPT_NUMBER R"(},"required":["project_id","node_type"],"type":"object"})"},
    {"create_project", 100,
     "{" DRAFT R"("properties":{"name":{"type":"string"},"request_id":{"type":"string"}},)"
     R"("required":["name","request_id"],"type":"object"})"},
    {"delete_node", 58,
     "{" DRAFT R"("properties":{"node_id":{"type":"string"},"project_id":{"type":"string"}},)"
     R"("required":["project_id","node_id"],"type":"object"})"},
    {"estimate_generation", 125, kGenerate},
    {"export_project", 108,
     "{" DRAFT R"("properties":{"node_ids":)" DEFAULTED_LIST
     R"(,"project_id":{"type":"string"}},"required":["project_id"],"type":"object"})"},
    {"generate_on_node", 76, kGenerate},
    {"get_active_project", 52, kEmpty},
    {"get_catalog", 46, kEmpty},
    {"import_file", 71,
     "{" DRAFT R"("properties":{"project_id":{"type":"string"},"source_path":{"type":"string"},)"
     R"("title":)" OPT_TEXT R"(,"x":)" OPT_NUMBER R"(,"y":)" OPT_NUMBER
     R"(},"required":["project_id","source_path"],"type":"object"})"},
    {"list_project_graph", 58, kProjectIdOnly},
    {"list_projects", 66, kEmpty},
    {"list_skills", 87, kEmpty},
    {"open_project", 90, kProjectIdOnly},
    {"read_skill", 110,
     "{" DRAFT R"("properties":{"path":)" OPT_TEXT R"(,"skill_key":{"type":"string"}},)"
     R"("required":["skill_key"],"type":"object"})"},
    {"search_assets", 116,
     "{" DRAFT R"("properties":{"limit":{"default":null,"format":"uint","minimum":0,)"
     R"("type":["integer","null"]},"node_types":)" DEFAULTED_LIST
     R"(,"project_ids":)" DEFAULTED_LIST R"(,"sort":)" OPT_TEXT R"(,"task_states":)" DEFAULTED_LIST
     R"(,"text":)" OPT_TEXT R"(},"type":"object"})"},
    {"set_gallery_membership", 105,
     "{" DRAFT R"("properties":{"in_gallery":{"type":"boolean"},"node_ids":)" TEXT_LIST
     R"(,"project_id":{"type":"string"}},"required":["project_id","node_ids","in_gallery"],)"
     R"("type":"object"})"},
    {"update_node", 54,
     "{" DRAFT R"("properties":{"content":)" OPT_TEXT R"(,"node_id":{"type":"string"},)"
     R"("project_id":{"type":"string"},"title":)" OPT_TEXT R"(,"x":)" OPT_NUMBER
     R"(,"y":)" OPT_NUMBER R"(},"required":["project_id","node_id"],"type":"object"})"},
};

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx): a
// two-byte é counts as 1, "ab" as 2. Invalid sequences are not detected.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The list is checked by position: entry i must match kTools[i], so adding, renaming or reordering
// a tool means editing kTools in the same sort order.
TEST(ToolList, SeventeenToolsByNameWithTheirSchemasByteForByte) {
  const std::vector<ordered_json> tools = build_tool_router().list_tool_descriptors();
  ASSERT_EQ(tools.size(), std::size(kTools));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const ToolSpec& spec = kTools[i];
    SCOPED_TRACE(spec.name);
    const ordered_json& tool = tools[i];
    std::vector<std::string> members;
    // ordered_json keeps insertion order, so this pins the exact member order and not just the set
    // of members.
    for (const auto& [key, value] : tool.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_EQ(tool["name"], spec.name);
    EXPECT_EQ(characters(tool["description"].get<std::string>()), spec.description_length);
    // Compared as bytes after compact writing, so key order, spacing and number formatting inside
    // each schema all count.
    EXPECT_EQ(brim::json::to_compact(tool["inputSchema"]), spec.schema);
  }
}

// Repeated calls to each schema source must compare equal to each other.
TEST(ToolList, SchemasAreSharedObjects) {
  EXPECT_EQ(tool_input_schema<GenerateArgs>(), tool_input_schema<GenerateArgs>());
  EXPECT_EQ(empty_input_schema(), empty_input_schema());
  // Two routers list the same tools.
  EXPECT_EQ(build_tool_router().list_tool_descriptors(),
            build_tool_router().list_tool_descriptors());
}

// Reuses ToolsTest, so call() goes through ToolRegistry::call_tool with a real server behind it.
class CallPath : public testing::ToolsTest {};

TEST_F(CallPath, UnknownNamesAndMalformedArgumentsAreProtocolErrors) {
  const auto not_found = JsonRpcError{-32602, "tool not found"};
  // Lookup is exact: a different letter case, a trailing space and an empty name all miss, and the
  // miss is a protocol error rather than a tool result with isError.
  EXPECT_EQ(call("List_skills").rpc_error, not_found);
  EXPECT_EQ(call("list_skills ").rpc_error, not_found);
  EXPECT_EQ(call("").rpc_error, not_found);
  // Arguments that are not an object are not a tool call at all.
  const auto malformed = JsonRpcError{-32601, "tools/call"};
  // An array that holds a valid argument object still fails, and the check applies even to
  // get_active_project, which otherwise ignores its arguments.
  for (const char* arguments : {"[]", "\"x\"", "3", "true", R"([{"skill_key":"k"}])"}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(call("read_skill", json::parse(arguments)).rpc_error, malformed);
    EXPECT_EQ(call("get_active_project", json::parse(arguments)).rpc_error, malformed);
  }
}

TEST_F(CallPath, ToolsWithoutArgumentsIgnoreThem) {
  // Any object or a JSON null is accepted and discarded; ok() returns only structuredContent.
  EXPECT_EQ(ok("get_active_project", json{{"anything", {1, 2}}}).dump(), R"({"hasActive":false})");
  EXPECT_EQ(ok("get_active_project", json(nullptr)).dump(), R"({"hasActive":false})");
  // With no arguments at all, the full result shows the wire form: the text item is the structured
  // value written compactly as a string, and isError is false.
  testing::ToolAnswer answer = call("get_active_project");
  EXPECT_EQ(answer.result.dump(), R"({"content":[{"type":"text","text":"{\"hasActive\":false}"}],)"
                                  R"("structuredContent":{"hasActive":false},"isError":false})");
}

TEST(CallResult, ValuesAndFailuresInTheirWireForm) {
  // A plain json object keeps its keys sorted, so alpha is written before zeta even though zeta
  // was set first.
  json value = json::object();
  value["zeta"] = 1;
  value["alpha"] = {{"b", 2.0}, {"a", "\xc3\xa9\n"}};
  // The text item holds the compact value as a JSON string, so its quotes are escaped a second
  // time; é stays raw UTF-8, the newline becomes \n, and 2.0 keeps its fraction.
  ordered_json result = tool_result_to_call_result(json_value_result(value));
  EXPECT_EQ(brim::json::to_compact(result),
            R"({"content":[{"type":"text","text":"{\"alpha\":{\"a\":\"é\\n\",\"b\":2.0},)"
            R"(\"zeta\":1}"}],"structuredContent":{"alpha":{"a":"é\n","b":2.0},"zeta":1},)"
            R"("isError":false})");

  // A failure becomes an object with error and message members and isError true; the invalid byte
  // 0xff turns into the three-byte replacement character in both the text and the structured copy.
  result = tool_result_to_call_result(
      std::unexpected(core_error("local_error", "bad \"name\" in /tmp/\xff.png")));
  EXPECT_EQ(brim::json::to_compact(result),
            R"({"content":[{"type":"text","text":"{\"error\":\"local_error\",)"
            R"(\"message\":\"bad \\\"name\\\" in /tmp/)"
            "\xef\xbf\xbd"
            R"(.png\"}"}],"structuredContent":{"error":"local_error",)"
            R"("message":"bad \"name\" in /tmp/)"
            "\xef\xbf\xbd"
            R"(.png"},"isError":true})");
  // Whatever the result holds is valid UTF-8 afterwards, keys included.
  json odd = {{"path\xfe", "\xc0"}};
  // Invalid bytes in a key are replaced just as they are in a value.
  result = tool_result_to_call_result(json_value_result(odd));
  EXPECT_EQ(result["structuredContent"].dump(), "{\"path\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");
}

TEST(CallResult, AConverterThatThrowsIsASerializationFailure) {
  // The converter's exception is caught and becomes an error result whose message is the
  // exception's what() text.
  auto outcome = json_value_result_of([]() -> json { throw std::runtime_error("cannot write"); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), core_error("serialization_failed", "cannot write"));
}

}  // namespace
}  // namespace brim::mcp
