/*
 * Pins the two JSON forms of graph records. The front-end form, written as a string by
 * frontend_json and as a value by to_frontend_value, has a fixed key order; the agent form from
 * to_agent_value has its keys sorted. The tests check that both forms hold the same keys and
 * values, that unset optional fields lose their keys, and that owner_account_id never appears.
 * They also check that parse_node_position reads by key and reports errors with a line and column.
 * Records come from the fixture's make_node and make_edge, whose defaults show in the expected
 * texts.
 */
#include "storage/db/graph_records.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "storage/db/lineage_fixture.h"

namespace brim::testing {
namespace {

// Sets every optional node field. previewMeta is given with unsorted keys at two levels, so the
// expected text shows them sorted in both forms, and pos_x 120 shows an integral double written as
// 120.0.
AssetNode full_node() {
  AssetNode n = make_node("n-1", "2024-05-01T09:30:00.000Z");
  n.content = "text \"quoted\"";
  n.file_path = "assets/a.png";
  n.preview_meta = json_text(R"({"z":1,"a":{"y":true,"b":0.5}})");
  n.title = "Title";
  n.pos_x = 120;
  n.pos_y = 0.1;
  n.in_gallery = true;
  return n;
}

// Sets every edge field; owner_account_id holds a marker the tests search for in the output. In
// params, 1024 stays an integer while 768.0 keeps its fraction, and cost 2 is written as 2.0.
AssetEdge full_edge() {
  AssetEdge e = make_edge("e-1", {"n-a", "n-b"}, "n-1");
  e.model = "m";
  e.params = json_text(R"({"seed":1,"prompt":"p","size":[1024,768.0]})");
  e.task_status = "succeeded";
  e.billing_status = "settled";
  e.task_ref = "t-1";
  e.cost = 2;
  e.error = "none";
  e.skill_ref = "s";
  e.step_ref = "st";
  e.idempotency_key = "gen-1";
  e.owner_account_id = "acct-secret";
  return e;
}

TEST(GraphRecords, NodeFrontEndFormKeepsFieldOrder) {
  const AssetNode n = full_node();
  const std::string expected =
      R"({"id":"n-1","type":"image","content":"text \"quoted\"","filePath":"assets/a.png",)"
      R"("previewMeta":{"a":{"b":0.5,"y":true},"z":1},"title":"Title",)"
      R"("createdAt":"2024-05-01T09:30:00.000Z","posX":120.0,"posY":0.1,"inGallery":true})";
  EXPECT_EQ(frontend_json(n), expected);
  EXPECT_EQ(json::to_compact(to_frontend_value(n)), expected);
  EXPECT_EQ(json::to_compact(to_agent_value(n)),
            R"({"content":"text \"quoted\"","createdAt":"2024-05-01T09:30:00.000Z",)"
            R"("filePath":"assets/a.png","id":"n-1","inGallery":true,"posX":120.0,"posY":0.1,)"
            R"("previewMeta":{"a":{"b":0.5,"y":true},"z":1},"title":"Title","type":"image"})");
  // Same keys and values in both forms; only the order differs.
  EXPECT_EQ(nlohmann::json::parse(frontend_json(n)), to_agent_value(n));
}

TEST(GraphRecords, AbsentNodeFieldsLoseTheirKeys) {
  AssetNode n = make_node("n-1");
  // With nothing optional set, only id, type, createdAt and inGallery are written.
  EXPECT_EQ(
      frontend_json(n),
      R"({"id":"n-1","type":"image","createdAt":"2024-05-01T09:30:00.000Z","inGallery":false})");
  // 0 and -0.0 are set values, so their keys come back, and -0.0 keeps its sign. A JsonText
  // holding null also counts as present and is written as null, unlike an unset one.
  n.pos_x = 0;
  n.pos_y = -0.0;
  n.preview_meta = JsonText();  // present, holding null
  EXPECT_EQ(
      frontend_json(n),
      R"({"id":"n-1","type":"image","previewMeta":null,"createdAt":"2024-05-01T09:30:00.000Z",)"
      R"("posX":0.0,"posY":-0.0,"inGallery":false})");
  EXPECT_EQ(json::to_compact(to_frontend_value(n)), frontend_json(n));
  // A list is the records' own forms joined by commas inside brackets.
  EXPECT_EQ(frontend_json(std::vector<AssetNode>{}), "[]");
  EXPECT_EQ(frontend_json(std::vector<AssetNode>{n, n}),
            "[" + frontend_json(n) + "," + frontend_json(n) + "]");
}

TEST(GraphRecords, EdgeFormsNeverShowTheOwnerAccount) {
  const AssetEdge e = full_edge();
  const std::string expected =
      R"({"id":"e-1","parentNodeIds":["n-a","n-b"],"childNodeId":"n-1",)"
      R"("capability":"image.generate","provider":"prov","model":"m",)"
      R"("params":{"prompt":"p","seed":1,"size":[1024,768.0]},"taskStatus":"succeeded",)"
      R"("billingStatus":"settled","taskRef":"t-1","cost":2.0,"error":"none",)"
      R"("createdAt":"2024-05-01T09:30:00.000Z","skillRef":"s","stepRef":"st",)"
      R"("idempotencyKey":"gen-1"})";
  EXPECT_EQ(frontend_json(e), expected);
  EXPECT_EQ(json::to_compact(to_frontend_value(e)), expected);
  const std::string agent = json::to_compact(to_agent_value(e));
  EXPECT_EQ(agent,
            R"({"billingStatus":"settled","capability":"image.generate","childNodeId":"n-1",)"
            R"("cost":2.0,"createdAt":"2024-05-01T09:30:00.000Z","error":"none","id":"e-1",)"
            R"("idempotencyKey":"gen-1","model":"m","params":{"prompt":"p","seed":1,)"
            R"("size":[1024,768.0]},"parentNodeIds":["n-a","n-b"],"provider":"prov",)"
            R"("skillRef":"s","stepRef":"st","taskRef":"t-1","taskStatus":"succeeded"})");
  // The marker appears in neither form.
  EXPECT_EQ(expected.find("acct"), std::string::npos);
  EXPECT_EQ(agent.find("acct"), std::string::npos);
}

TEST(GraphRecords, AnEdgeWithoutStatusCarriesNull) {
  // With no status set, taskStatus is still written as null and parentNodeIds as an empty array.
  // Other unset fields, such as model and billingStatus, lose their keys.
  AssetEdge e = make_edge("e-1", {}, "n-1");
  e.params = JsonText();
  const std::string expected =
      R"({"id":"e-1","parentNodeIds":[],"childNodeId":"n-1","capability":"image.generate",)"
      R"("provider":"prov","params":null,"taskStatus":null,"createdAt":"2024-05-01T09:30:00.000Z"})";
  EXPECT_EQ(frontend_json(e), expected);
  EXPECT_EQ(json::to_compact(to_frontend_value(e)), expected);
  EXPECT_EQ(nlohmann::json::parse(expected), to_agent_value(e));
}

TEST(GraphRecords, GraphForms) {
  EXPECT_EQ(frontend_json(ProjectGraph{}), R"({"nodes":[],"edges":[]})");
  // The front-end graph puts nodes before edges; the agent form sorts keys, so edges come first.
  EXPECT_EQ(json::to_compact(to_agent_value(ProjectGraph{})), R"({"edges":[],"nodes":[]})");
  const ProjectGraph g{{full_node(), make_node("n-2")}, {full_edge()}};
  EXPECT_EQ(frontend_json(g), json::to_compact(to_frontend_value(g)));
  EXPECT_EQ(nlohmann::json::parse(frontend_json(g)), to_agent_value(g));
  // A copy duplicates every field, the unwritten owner included.
  const ProjectGraph copy = g;
  EXPECT_EQ(copy.edges[0].owner_account_id, "acct-secret");
  EXPECT_EQ(copy, g);
}

TEST(GraphRecords, NodePositionIsReadByKey) {
  // Keys may come in any order and unknown keys are ignored; the integer 3 is read as a double.
  auto p = parse_node_position(R"({"y":2.5,"extra":[1],"id":"n-1","x":3})");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(*p, (NodePosition{"n-1", 3.0, 2.5}));

  struct Bad {
    const char* text;
    const char* message;
  };
  // Each error gives the column where the reader stopped. 18 is the closing brace of the first
  // text, where the missing y is noticed, and 19 is the closing quote of the string "1".
  const Bad bad[] = {
      {R"({"id":"n-1","x":1})", "missing field `y` at line 1 column 18"},
      {R"({"id":"n-1","x":"1","y":2})",
       "invalid type: string \"1\", expected f64 at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected struct NodePosition at line 1 column 1"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = parse_node_position(b.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), b.message);
  }
}

}  // namespace
}  // namespace brim::testing
