/*
 * Tests of reading the lineage graph with load_graph and find_node. LineageReadTest opens a
 * second, raw SQLite connection on the same file and stores rows through it directly, among them
 * rows the writing functions would never produce; some tests replace the typed tables with untyped
 * ones so that any storage class can reach any column. Together the tests fix how each column is
 * decoded, the exact message that a wrong value gives, the order of nodes, how JSON texts are
 * normalized and stay stable when written again, that a caller's open transaction is read and left
 * open, and that nodes and edges come from one snapshot while another connection writes.
 */
#include "storage/db/lineage_read.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/json_writer.h"
#include "storage/db/lineage_fixture.h"
#include "storage/db/lineage_write.h"

namespace brim::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The raw connection is opened only after the base SetUp has created the file and schema. Being a
// member of the derived class, raw_ is destroyed before db_ and dir_.
class LineageReadTest : public LineageDbTest {
 protected:
  void SetUp() override {
    LineageDbTest::SetUp();
    raw_.emplace(db_file());
  }
  RawDb& raw() { return *raw_; }

  // Folds a load result into one string so that the tests can compare messages; "<loaded>" stands
  // for success, so a load that should have failed shows up as a readable mismatch.
  std::string error_of_load() {
    auto g = load_graph(db());
    return g ? std::string("<loaded>") : g.error();
  }

  std::optional<RawDb> raw_;
};

// An empty graph is two empty arrays, and a read that started outside a transaction leaves none
// open.
TEST_F(LineageReadTest, AnEmptyDatabaseGivesAnEmptyGraph) {
  auto g = load_graph(db());
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(frontend_json(*g), R"({"nodes":[],"edges":[]})");
  EXPECT_FALSE(db().database().in_transaction());
}

TEST_F(LineageReadTest, ValuesFollowTheColumnRules) {
  // RawDb never turns foreign keys on, so the edge below can name a child that was never stored.
  raw().exec(
      "INSERT INTO node (id, type, content, preview_meta, created_at, pos_x, pos_y, in_gallery) "
      "VALUES ('n-1', 'whatever', 'c', ' {\"z\":1,\"a\":{\"y\":[1E2,-0]}}\n', 't1', 1.5, NULL, 1),"
      "       ('n-2', 'text', NULL, 'null', 't2', NULL, NULL, 0),"
      "       ('n-3', 'text', NULL, '[1,2]', 't3', NULL, NULL, 0)");
  raw().exec(
      "INSERT INTO edge (id, parent_node_ids, child_node_id, capability, provider, params, "
      "created_at, cost, owner_account_id) VALUES ('e-1', ' [\"n-a\", \"n-a\"] ', "
      "'n-gone', 'c', 'p', 'null', 't4', 7, 'acct')");
  auto g = load_graph(db());
  ASSERT_TRUE(g.has_value()) << g.error();
  ASSERT_EQ(g->nodes.size(), 3u);
  const AssetNode& n1 = g->nodes[0];
  EXPECT_EQ(n1.type, "whatever");  // not validated here
  // The REAL column keeps 1.5, the NULL pos_y reads as nullopt, and in_gallery 1 reads as true.
  EXPECT_EQ(n1.pos_x, 1.5);
  EXPECT_EQ(n1.pos_y, std::nullopt);
  EXPECT_TRUE(n1.in_gallery);
  ASSERT_TRUE(n1.preview_meta.has_value());
  // The surrounding whitespace and newline are dropped, object keys come out sorted, 1E2 is
  // written as 100.0 and -0 as -0.0.
  EXPECT_EQ(n1.preview_meta->text(), R"({"a":{"y":[100.0,-0.0]},"z":1})");
  // A stored null is a present previewMeta holding null; an array stays an array.
  ASSERT_TRUE(g->nodes[1].preview_meta.has_value());
  EXPECT_TRUE(g->nodes[1].preview_meta->is_null());
  EXPECT_EQ(g->nodes[2].preview_meta->text(), "[1,2]");
  // An edge whose child was never stored is returned; duplicates of parents stay.
  ASSERT_EQ(g->edges.size(), 1u);
  EXPECT_THAT(g->edges[0].parent_node_ids, ElementsAre("n-a", "n-a"));
  EXPECT_EQ(g->edges[0].child_node_id, "n-gone");
  // The params text "null" reads as a JSON null, and the cost 7 stored in a REAL column reads as
  // 7.0.
  EXPECT_TRUE(g->edges[0].params.is_null());
  EXPECT_EQ(g->edges[0].cost, 7.0);
  EXPECT_EQ(g->edges[0].owner_account_id, "acct");
}

TEST_F(LineageReadTest, AnIntegerInANumberColumnReadsAsADouble) {
  // REAL affinity turns integers into reals on the way in; an older file whose column had no
  // declared type keeps them as integers.
  raw().exec(
      "DROP TABLE edge; DROP TABLE node;"
      "CREATE TABLE node (id, type, content, file_path, preview_meta, title, created_at, "
      "pos_x, pos_y, in_gallery);"
      "INSERT INTO node VALUES ('n-1', 'image', NULL, NULL, NULL, NULL, 't', 5, -3, 2);"
      "CREATE TABLE edge (id, parent_node_ids, child_node_id, capability, provider, model, "
      "params, task_status, billing_status, task_ref, cost, error, created_at, skill_ref, "
      "step_ref, idempotency_key, owner_account_id);"
      "INSERT INTO edge VALUES ('e', '[]', 'n-1', 'c', 'p', NULL, '{}', NULL, NULL, NULL, "
      "2, NULL, 't', NULL, NULL, NULL, NULL);");
  // Guards the premise: had the column stored a real, this test would prove nothing.
  ASSERT_EQ(raw().value("SELECT typeof(pos_x) FROM node"), "integer");
  auto g = load_graph(db());
  ASSERT_TRUE(g.has_value()) << g.error();
  // The integers 5 and -3 come out as 5.0 and -3.0, and the NULL content, file_path, preview_meta
  // and title are left out of the JSON altogether.
  EXPECT_EQ(
      frontend_json(g->nodes[0]),
      R"({"id":"n-1","type":"image","createdAt":"t","posX":5.0,"posY":-3.0,"inGallery":true})");
  EXPECT_EQ(g->edges[0].cost, 2.0);  // and any non-zero flag is true
}

// One wrong row: a name for SCOPED_TRACE, the VALUES part of its insert, and the exact message
// expected. Column messages name the column, its index, the storage class found and the classes
// allowed; JSON messages carry the parser's line and column.
struct BadRow {
  const char* name;
  const char* insert;  // into the untyped tables
  const char* message;
};

TEST_F(LineageReadTest, AWrongValueFailsTheWholeReadWithItsMessage) {
  // Untyped tables, so that every storage class can be stored in every column.
  raw().exec(
      "DROP TABLE edge; DROP TABLE node;"
      "CREATE TABLE node (id, type, content, file_path, preview_meta, title, created_at, "
      "pos_x, pos_y, in_gallery);"
      "CREATE TABLE edge (id, parent_node_ids, child_node_id, capability, provider, model, "
      "params, task_status, billing_status, task_ref, cost, error, created_at, skill_ref, "
      "step_ref, idempotency_key, owner_account_id);");
  // The VALUES part is appended to one of these prefixes.
  const char* kNode = "INSERT INTO node VALUES ";
  const char* kEdge = "INSERT INTO edge VALUES ";
  const std::string good_node = "('n-ok', 'image', NULL, NULL, NULL, NULL, 't', NULL, NULL, 0)";
  const BadRow cases[] = {
      {"null id", "(NULL, 'image', NULL, NULL, NULL, NULL, 't', NULL, NULL, 0)",
       "Could not read node row: column id (index 0) holds NULL, expected TEXT"},
      {"integer type", "('n', 5, NULL, NULL, NULL, NULL, 't', NULL, NULL, 0)",
       "Could not read node row: column type (index 1) holds INTEGER, expected TEXT"},
      {"blob content", "('n', 'image', x'00', NULL, NULL, NULL, 't', NULL, NULL, 0)",
       "Could not read node row: column content (index 2) holds BLOB, expected TEXT or NULL"},
      {"invalid utf-8 title",
       "('n', 'image', NULL, NULL, NULL, CAST(x'61ff' AS TEXT), 't', NULL, NULL, 0)",
       "Could not read node row: column title (index 5) holds text that is not valid UTF-8"},
      {"null created_at", "('n', 'image', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0)",
       "Could not read node row: column created_at (index 6) holds NULL, expected TEXT"},
      {"text position", "('n', 'image', NULL, NULL, NULL, NULL, 't', 'abc', NULL, 0)",
       "Could not read node row: column pos_x (index 7) holds TEXT, expected REAL, INTEGER or "
       "NULL"},
      {"real flag", "('n', 'image', NULL, NULL, NULL, NULL, 't', NULL, NULL, 1.0)",
       "Could not read node row: column in_gallery (index 9) holds REAL, expected INTEGER"},
      {"null flag", "('n', 'image', NULL, NULL, NULL, NULL, 't', NULL, NULL, NULL)",
       "Could not read node row: column in_gallery (index 9) holds NULL, expected INTEGER"},
      {"number preview", "('n', 'image', NULL, NULL, 5, NULL, 't', NULL, NULL, 0)",
       "Could not read node row: column preview_meta (index 4) holds INTEGER, expected TEXT or "
       "NULL"},
      {"bad preview JSON", "('n', 'image', NULL, NULL, '{bad', NULL, 't', NULL, NULL, 0)",
       "Could not parse preview_meta JSON: key must be a string at line 1 column 2"},
      {"text after preview JSON",
       "('n', 'image', NULL, NULL, '{\"a\":1} x', NULL, 't', NULL, NULL, 0)",
       "Could not parse preview_meta JSON: trailing characters at line 1 column 9"},
  };
  // Each case starts from empty tables with one sound node, so the message can only come from the
  // single wrong row, and a wrong row fails the whole read even though n-ok is sound.
  for (const BadRow& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM node; DELETE FROM edge;");
    raw().exec(kNode + good_node);
    raw().exec(std::string(kNode) + c.insert);
    EXPECT_EQ(error_of_load(), c.message);
    // find_node fails the same way, for the sound node too.
    auto found = find_node(db(), "n-ok");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), c.message);
  }

  // The child n has no node, which the untyped tables, having no foreign key, allow.
  const std::string good_edge =
      "('e', '[]', 'n', 'c', 'p', NULL, '{}', NULL, NULL, NULL, NULL, NULL, 't', NULL, NULL, "
      "NULL, NULL)";
  // The flag takes only INTEGER, so 1.0 in the node cases fails, while the position and cost
  // columns take REAL or INTEGER. In the last edge case both parent_node_ids and params are wrong
  // and the message names parent_node_ids, which shows that the parents are parsed first.
  const BadRow edge_cases[] = {
      {"null capability",
       "('e', '[]', 'n', NULL, 'p', NULL, '{}', NULL, NULL, NULL, NULL, NULL, 't', NULL, NULL, "
       "NULL, NULL)",
       "Could not read edge row: column capability (index 3) holds NULL, expected TEXT"},
      {"null parents",
       "('e', NULL, 'n', 'c', 'p', NULL, '{}', NULL, NULL, NULL, NULL, NULL, 't', NULL, NULL, "
       "NULL, NULL)",
       "Could not read edge row: column parent_node_ids (index 1) holds NULL, expected TEXT"},
      {"text cost",
       "('e', '[]', 'n', 'c', 'p', NULL, '{}', NULL, NULL, NULL, 'x', NULL, 't', NULL, NULL, "
       "NULL, NULL)",
       "Could not read edge row: column cost (index 10) holds TEXT, expected REAL, INTEGER or "
       "NULL"},
      {"integer owner",
       "('e', '[]', 'n', 'c', 'p', NULL, '{}', NULL, NULL, NULL, NULL, NULL, 't', NULL, NULL, "
       "NULL, 7)",
       "Could not read edge row: column owner_account_id (index 16) holds INTEGER, expected TEXT "
       "or NULL"},
      {"parents not strings",
       "('e', '[1]', 'n', 'c', 'p', NULL, '{}', NULL, NULL, NULL, NULL, NULL, 't', NULL, NULL, "
       "NULL, NULL)",
       "Could not parse parent_node_ids JSON: invalid type: integer `1`, expected a string at "
       "line 1 column 2"},
      {"parents an object",
       "('e', '{\"a\":\"n\"}', 'n', 'c', 'p', NULL, '{}', NULL, NULL, NULL, NULL, NULL, 't', "
       "NULL, NULL, NULL, NULL)",
       "Could not parse parent_node_ids JSON: invalid type: map, expected a sequence at line 1 "
       "column 0"},
      {"parents trailing comma",
       "('e', '[\"a\",]', 'n', 'c', 'p', NULL, '{}', NULL, NULL, NULL, NULL, NULL, 't', NULL, "
       "NULL, NULL, NULL)",
       "Could not parse parent_node_ids JSON: trailing comma at line 1 column 6"},
      {"params not JSON",
       "('e', '[]', 'n', 'c', 'p', NULL, '', NULL, NULL, NULL, NULL, NULL, 't', NULL, NULL, "
       "NULL, NULL)",
       "Could not parse params JSON: EOF while parsing a value at line 1 column 0"},
      {"parents checked before params",
       "('e', '[', 'n', 'c', 'p', NULL, '', NULL, NULL, NULL, NULL, NULL, 't', NULL, NULL, "
       "NULL, NULL)",
       "Could not parse parent_node_ids JSON: EOF while parsing a list at line 1 column 1"},
  };
  // The node table is filled once for all edge cases, with one sound node, so each failure comes
  // from the edge row alone.
  raw().exec("DELETE FROM node;");
  raw().exec(kNode + good_node);
  for (const BadRow& c : edge_cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM edge;");
    raw().exec(kEdge + good_edge);
    raw().exec(std::string(kEdge) + c.insert);
    EXPECT_EQ(error_of_load(), c.message);
  }
}

// Nodes come back by created_at, then by rowid: the three with the same time keep their insertion
// order c, a, b rather than id order, and n-0, inserted last, comes first for its earlier time.
// The times are TEXT, and in this fixed format their text order is their time order.
TEST_F(LineageReadTest, OrderIsCreationTimeThenRowid) {
  for (const char* id : {"n-c", "n-a", "n-b"}) {
    ASSERT_TRUE(upsert_node(db(), make_node(id, "2024-05-01T09:30:00.000Z")));
  }
  ASSERT_TRUE(upsert_node(db(), make_node("n-0", "2024-01-01T00:00:00.000Z")));
  auto g = load_graph(db());
  ASSERT_TRUE(g.has_value());
  std::vector<std::string> ids;
  for (const auto& n : g->nodes) ids.push_back(n.id);
  EXPECT_THAT(ids, ElementsAre("n-0", "n-c", "n-a", "n-b"));
}

// The match is exact and case-sensitive, with no trimming; the node read back equals the one
// written, title included. The not-found message quotes the id as it was passed.
TEST_F(LineageReadTest, FindNodeMatchesTheIdExactly) {
  AssetNode n = make_node("n-Abc");
  n.title = "T";
  ASSERT_TRUE(upsert_node(db(), n));
  auto found = find_node(db(), "n-Abc");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, n);
  for (const char* other : {"n-abc", " n-Abc", "n-Abc "}) {
    auto missing = find_node(db(), other);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::string("Node not found: ") + other);
  }
}

TEST_F(LineageReadTest, JsonColumnsAreStableWhenReadBackAndWrittenAgain) {
  // Texts as an older writer or a person may have left them.
  raw().exec(
      "INSERT INTO node (id, type, preview_meta, created_at) VALUES ('n-1', 'image', "
      "'{ \"z\" : [1.50, 1E2, \"\\u00e9\\/\"], \"a\" : {\"d\":true,\"c\":null}, \"a\": 3 }', 't')");
  raw().exec(
      "INSERT INTO edge (id, parent_node_ids, child_node_id, capability, provider, params, "
      "created_at) VALUES ('e-1', '[ \"n-\\u0041\" ]', 'n-1', 'c', 'p', "
      "'{\"seed\":12345678901234567890123,\"w\":-0,\"s\":\"tab\\there\"}', 't')");
  auto first = load_graph(db());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->nodes[0].preview_meta->text(), "{\"a\":3,\"z\":[1.5,100.0,\"é/\"]}");
  EXPECT_THAT(first->edges[0].parent_node_ids, ElementsAre("n-A"));
  EXPECT_EQ(first->edges[0].params.text(),
            "{\"s\":\"tab\\there\",\"seed\":1.2345678901234568e22,\"w\":-0.0}");

  // Written again (into a second project) and read back: the same bytes and the same records.
  TempDir other;
  auto copy = open_lineage_db(other.path());
  ASSERT_TRUE(copy.has_value());
  // Writing the normalized records into a second project stores exactly their normalized texts,
  // and reading them back gives equal records and equal frontend JSON, so the normalization
  // changes nothing a second time.
  ASSERT_TRUE(insert_generation(*copy, first->nodes[0], first->edges[0]));
  RawDb copy_raw(other / "lineage.db");
  EXPECT_EQ(copy_raw.value("SELECT preview_meta FROM node"), first->nodes[0].preview_meta->text());
  EXPECT_EQ(copy_raw.value("SELECT params FROM edge"), first->edges[0].params.text());
  EXPECT_EQ(copy_raw.value("SELECT parent_node_ids FROM edge"), "[\"n-A\"]");
  auto second = load_graph(*copy);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(frontend_json(*second), frontend_json(*first));
}

TEST_F(LineageReadTest, ReadsTheCallersOwnTransaction) {
  // The BEGIN on the tested connection keeps upsert_node's write uncommitted; load_graph still
  // sees it, and the ROLLBACK below leaves the file without it.
  ASSERT_TRUE(db().database().execute_batch("BEGIN"));
  ASSERT_TRUE(upsert_node(db(), make_node("n-1")));
  auto g = load_graph(db());
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->nodes.size(), 1u);
  EXPECT_TRUE(db().database().in_transaction());  // left open for its owner
  ASSERT_TRUE(db().database().execute_batch("ROLLBACK"));
}

TEST_F(LineageReadTest, NodesAndEdgesComeFromOneSnapshot) {
  // Another connection commits a node with the edge that produces it, again and again. Read in
  // one transaction, a graph never holds an edge whose child is missing from its nodes. The
  // writer stops after a fixed number of pairs so that the graph stays small.
  auto writer_db = db().open_duplicate();
  ASSERT_TRUE(writer_db.has_value());
  constexpr int kPairs = 400;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kPairs; ++i) {
      const std::string id = std::to_string(i);
      if (!insert_generation(*writer_db, make_node("n-" + id),
                             make_edge("e-" + id, {}, "n-" + id))) {
        break;
      }
      // A failed insert stops the writer early; the count then falls short of kPairs and fails the
      // check after join.
      written = i + 1;
    }
  });
  int reads_with_edges = 0;
  // Read while the writer runs, and a few times after (a fast writer may be done first).
  for (int round = 0; round < 20 || (round < 2000 && written.load() < kPairs); ++round) {
    auto g = load_graph(db());
    ASSERT_TRUE(g.has_value()) << g.error();
    std::unordered_set<std::string> ids;
    for (const auto& n : g->nodes) ids.insert(n.id);
    // A child missing from the nodes would mean the edges were read from a later commit than the
    // nodes.
    for (const auto& e : g->edges) ASSERT_TRUE(ids.count(e.child_node_id)) << e.id;
    if (!g->edges.empty()) ++reads_with_edges;
  }
  writer.join();
  EXPECT_EQ(written.load(), kPairs);
  // At least one read must have seen edges, or the check above ran only on empty graphs.
  EXPECT_GT(reads_with_edges, 0);
}

}  // namespace
}  // namespace brim::testing
