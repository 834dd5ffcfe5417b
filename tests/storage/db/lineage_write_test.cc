/*
 * Tests the lineage write functions against a real database file. Each case makes a write through
 * the typed db() handle and reads the stored rows back through a second, raw connection to the
 * same file. Failures are forced by a trigger that raises ABORT on a chosen statement and row.
 * That lets each test check the exact error text a write returns. For batched writes it also
 * checks that a failure partway leaves every row as it was and the connection outside any
 * transaction.
 */
#include "storage/db/lineage_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "storage/db/lineage_fixture.h"
#include "storage/db/lineage_read.h"

namespace brim {
// Failures print as their kind and message.
inline void PrintTo(const GenerationWriteError& error, std::ostream* out) {
  *out << "kind " << static_cast<int>(error.kind) << ": " << error.message;
}
}  // namespace brim

namespace brim::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture that pairs the lineage handle from LineageDbTest with a RawDb on the same file, used to
// seed, inspect and sabotage tables outside the functions under test.
class LineageWriteTest : public LineageDbTest {
 protected:
  void SetUp() override {
    LineageDbTest::SetUp();
    // The base SetUp runs first so db_file() names the database the handle uses; the raw
    // connection then sees the same rows the writes commit.
    raw_.emplace(db_file());
  }

  // Nodes n-a, n-b, n-c at (1,1), (2,2), (3,3).
  void add_three_nodes() {
    // Ids come from 'a' + i, so i = 1 gives "n-b" at position (2,2); the tests below rely on these
    // three ids and on pos_x reading back as 1.0, 2.0, 3.0 in id order.
    for (int i = 0; i < 3; ++i) {
      AssetNode n = make_node(std::string("n-") + static_cast<char>('a' + i));
      n.pos_x = n.pos_y = i + 1;
      ASSERT_TRUE(upsert_node(db(), n));
    }
  }

  // A statement of the database fails: RAISE(ABORT) from a trigger.
  void fail_when(const std::string& trigger_timing_and_event, const std::string& condition) {
    // The trigger is always named inject, so only one can exist at a time and tests drop it before
    // adding another. A condition of "1" fails every row, while a condition on NEW.id or OLD.id
    // fails only that row, so a batch can be made to fail partway through after earlier items were
    // already written.
    raw().exec("CREATE TRIGGER inject " + trigger_timing_and_event + " WHEN " + condition +
               " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  }

  RawDb& raw() { return *raw_; }
  std::vector<std::string> rows(const std::string& sql) { return raw().rows(sql); }

  // Held in an optional so the raw connection is opened in SetUp, after the base fixture has
  // prepared the file, rather than when the fixture object is built.
  std::optional<RawDb> raw_;
};

// ---- upsert_node ----

TEST_F(LineageWriteTest, UpsertInsertsEveryColumn) {
  AssetNode n = make_node("n-1");
  n.content = "hello";
  n.file_path = "assets/x.png";
  n.preview_meta = json_text(R"({"z":1,"a":{"y":2.0,"b":[1,"s"]}})");
  n.title = "Title";
  n.pos_x = 120;
  n.pos_y = -0.5;
  n.in_gallery = true;
  ASSERT_TRUE(upsert_node(db(), n));
  // The expected row shows the JSON stored with keys sorted at every level ("a" before "z", "b"
  // before "y") and 2.0 kept as 2.0. pos_x is stored as REAL, so the int 120 reads back as 120.0,
  // and in_gallery true is stored as 1. created_at is the default that make_node supplies.
  EXPECT_THAT(rows("SELECT id, type, content, file_path, preview_meta, title, created_at, "
                   "typeof(pos_x), pos_x, pos_y, in_gallery FROM node"),
              ElementsAre("n-1|image|hello|assets/x.png|{\"a\":{\"b\":[1,\"s\"],\"y\":2.0},\"z\":"
                          "1}|Title|2024-05-01T09:30:00.000Z|real|120.0|-0.5|1"));
  // A node with its optional values absent stores SQL NULL for content, preview_meta and pos_x and
  // 0 for in_gallery; IFNULL turns each NULL into the word NULL so the concatenation shows which
  // columns are empty.
  AssetNode bare = make_node("n-2");
  ASSERT_TRUE(upsert_node(db(), bare));
  EXPECT_EQ(raw().value("SELECT IFNULL(content, 'NULL') || IFNULL(preview_meta, 'NULL') || "
                        "IFNULL(pos_x, 'NULL') || in_gallery FROM node WHERE id = 'n-2'"),
            "NULLNULLNULL0");
  // A present JSON null is the text null, not SQL NULL.
  bare.preview_meta = JsonText();
  // Upserting the same id again overwrites preview_meta with the JSON null text.
  ASSERT_TRUE(upsert_node(db(), bare));
  EXPECT_EQ(raw().value("SELECT preview_meta FROM node WHERE id = 'n-2'"), "null");
}

// A second upsert of an existing id merges rather than replaces. Present values (type, content)
// overwrite the row. Absent ones (title, pos_x) keep the stored value, and created_at keeps the
// first insert's time.
TEST_F(LineageWriteTest, UpsertMergesIntoTheStoredRow) {
  AssetNode n = make_node("n-1", "2024-01-01T00:00:00.000Z");
  n.title = "Kept";
  n.content = "old";
  n.pos_x = 1;
  ASSERT_TRUE(upsert_node(db(), n));
  raw().exec("UPDATE node SET in_gallery = 1");

  AssetNode again = make_node("n-1", "2030-01-01T00:00:00.000Z");
  again.type = "video";
  again.content = "new";
  again.in_gallery = false;
  ASSERT_TRUE(upsert_node(db(), again));
  // in_gallery stays 1 even though the second node passed false, so an upsert does not clear a
  // flag set on the stored row.
  EXPECT_THAT(rows("SELECT type, title, content, pos_x, created_at, in_gallery FROM node"),
              ElementsAre("video|Kept|new|1.0|2024-01-01T00:00:00.000Z|1"));
}

// Every insert on node aborts; the returned message is the fixed prefix followed by the database's
// text, here the RAISE message.
TEST_F(LineageWriteTest, UpsertReportsTheDatabaseFailure) {
  fail_when("BEFORE INSERT ON node", "1");
  auto r = upsert_node(db(), make_node("n-1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not insert node: injected");
}

// ---- update_node_row ----

TEST_F(LineageWriteTest, UpdateNodeRowSetsOnlyPresentValues) {
  add_three_nodes();
  // The arguments after the id are title, content, pos_x and pos_y; std::nullopt leaves that
  // column as stored, so the two calls each set two columns and the third call with nothing
  // present succeeds and changes nothing. The int 7 reads back as 7.0.
  ASSERT_TRUE(update_node_row(db(), "n-a", "T", std::nullopt, 9.5, std::nullopt));
  ASSERT_TRUE(update_node_row(db(), "n-a", std::nullopt, "C", std::nullopt, 7));
  ASSERT_TRUE(update_node_row(db(), "n-a", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_THAT(rows("SELECT title, content, pos_x, pos_y FROM node WHERE id = 'n-a'"),
              ElementsAre("T|C|9.5|7.0"));

  // Ids match exactly: "n-A" finds no row even though "n-a" exists, and the write reports it as
  // not found.
  auto missing = update_node_row(db(), "n-A", "T", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Node not found: n-A");

  fail_when("BEFORE UPDATE ON node", "1");
  auto failed = update_node_row(db(), "n-a", "X", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not update node: injected");
}

// ---- update_node_positions_batch ----

TEST_F(LineageWriteTest, PositionBatchStoresAllOrNone) {
  add_three_nodes();
  const std::vector<NodePosition> moves = {{"n-a", 10, 11}, {"n-b", 20, 21}, {"n-x", 0, 0}};
  // "n-x" does not exist, so the whole batch fails: the earlier moves of n-a and n-b are undone,
  // and the connection is left with no open transaction.
  auto missing = update_node_positions_batch(db(), moves);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Node not found: n-x");
  EXPECT_THAT(rows("SELECT pos_x FROM node ORDER BY id"), ElementsAre("1.0", "2.0", "3.0"));
  EXPECT_FALSE(db().database().in_transaction());

  // This time the third item fails inside the database after the first two were updated; the
  // rollback restores their positions.
  fail_when("BEFORE UPDATE ON node", "NEW.id = 'n-c'");
  auto failed = update_node_positions_batch(
      db(), std::vector<NodePosition>{{"n-a", 10, 11}, {"n-b", 20, 21}, {"n-c", 30, 31}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not update node position: injected");
  EXPECT_THAT(rows("SELECT pos_x FROM node ORDER BY id"), ElementsAre("1.0", "2.0", "3.0"));

  ASSERT_TRUE(update_node_positions_batch(
      db(), std::vector<NodePosition>{{"n-a", 10, 11}, {"n-b", 20, 21}}));
  EXPECT_THAT(rows("SELECT pos_x, pos_y FROM node ORDER BY id"),
              ElementsAre("10.0|11.0", "20.0|21.0", "3.0|3.0"));
  // An empty batch succeeds without touching any row.
  EXPECT_TRUE(update_node_positions_batch(db(), {}));
}

// ---- set_gallery_membership_batch ----

TEST_F(LineageWriteTest, GalleryBatchSetsAllOrNone) {
  add_three_nodes();
  const std::vector<std::string> ab = {"n-a", "n-b"};
  ASSERT_TRUE(set_gallery_membership_batch(db(), ab, true));
  // Setting the flag it already has counts as a change.
  ASSERT_TRUE(set_gallery_membership_batch(db(), ab, true));
  EXPECT_THAT(rows("SELECT in_gallery FROM node ORDER BY id"), ElementsAre("1", "1", "0"));

  // n-c exists but n-x does not, so n-c is not flagged either: it still reads 0 in the check after
  // the next failure.
  auto missing = set_gallery_membership_batch(db(), std::vector<std::string>{"n-c", "n-x"}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Node not found: n-x");
  // The failure hits n-b, the second item, after n-a was already cleared to 0; the rollback puts
  // n-a back to 1.
  fail_when("BEFORE UPDATE ON node", "NEW.id = 'n-b'");
  auto failed = set_gallery_membership_batch(db(), ab, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not update Gallery membership: injected");
  EXPECT_THAT(rows("SELECT in_gallery FROM node ORDER BY id"), ElementsAre("1", "1", "0"));
  // An empty id list succeeds without touching any row.
  EXPECT_TRUE(set_gallery_membership_batch(db(), {}, false));
}

// ---- update_preview_meta ----

struct PreviewCase {
  const char* name;
  std::optional<std::string> stored;  // nullopt: SQL NULL
  // Parsed as JSON and passed as the patch; stored, when present, is written raw into preview_meta
  // first, and expected is the exact text the column must hold afterwards.
  const char* patch;
  const char* expected;
};

// The cases pin down the merge. An object patch replaces only the top-level keys it names, so
// nested objects are replaced whole. A stored value that is not an object, cannot be parsed, or is
// JSON null counts as empty. A non-object patch rewrites a stored non-object as {} and leaves a
// stored object re-serialised. Keys are written sorted, and numbers are written as doubles, so 1e2
// becomes 100.0.
TEST_F(LineageWriteTest, PreviewMetaMergesTheTopLevelOfAnObjectPatch) {
  const PreviewCase cases[] = {
      {"null stored, keys sorted", std::nullopt, R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"null value kept as null", R"({"thumbPath":"x","w":1})", R"({"w":null})",
       R"({"thumbPath":"x","w":null})"},
      {"array stored starts over", "[1]", R"({"a":1})", R"({"a":1})"},
      {"unparsable stored starts over", "{bad", R"({"a":1})", R"({"a":1})"},
      {"json null stored starts over", "null", R"({"a":1})", R"({"a":1})"},
      {"non-object patch rewrites a non-object as {}", "[1]", "5", "{}"},
      {"non-object patch keeps a stored object, sorted", R"( {"z":1, "a":[2]} )", "5",
       R"({"a":[2],"z":1})"},
      {"nested objects are replaced whole", R"({"m":{"x":1,"y":2}})", R"({"m":{"y":3}})",
       R"({"m":{"y":3}})"},
      {"numbers in the one writer's form", std::nullopt, R"({"w":120.0,"h":1e2,"r":0.1})",
       R"({"h":100.0,"r":0.1,"w":120.0})"},
  };
  // Each case starts from a single fresh node so an earlier case's stored value cannot leak into
  // the next.
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM node");
    ASSERT_TRUE(upsert_node(db(), make_node("n-a")));
    if (c.stored) {
      // The stored text is bound through a prepared statement rather than spliced into SQL, so
      // values such as "{bad" reach the column exactly as written, bypassing the write functions;
      // SQLITE_TRANSIENT makes SQLite copy the string.
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(raw().get(), "UPDATE node SET preview_meta = ?1", -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, c.stored->c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_finalize(stmt);
    }
    auto r = update_preview_meta(db(), "n-a", nlohmann::json::parse(c.patch), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(raw().value("SELECT preview_meta FROM node"), c.expected);
  }
}

TEST_F(LineageWriteTest, PreviewMetaWithAPositionAndItsFailures) {
  add_three_nodes();
  // A position for the same node is written in the same call as the metadata.
  ASSERT_TRUE(update_preview_meta(db(), "n-a", {{"k", "v"}}, NodePosition{"n-a", 5, 6}));
  EXPECT_THAT(rows("SELECT preview_meta, pos_x, pos_y FROM node WHERE id = 'n-a'"),
              ElementsAre("{\"k\":\"v\"}|5.0|6.0"));

  // A position naming a different node is refused with this message.
  auto other = update_preview_meta(db(), "n-a", {{"k", 1}}, NodePosition{"n-b", 0, 0});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "Preview metadata position must target the same node");

  auto missing = update_preview_meta(db(), "n-x", {{"k", 1}}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Node not found: n-x");

  // A BLOB value in preview_meta is refused when the stored value is read for the merge, with a
  // message naming the column and the types it accepts.
  raw().exec("UPDATE node SET preview_meta = x'7b7d' WHERE id = 'n-b'");
  auto wrong_type = update_preview_meta(db(), "n-b", {{"k", 1}}, std::nullopt);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error(),
            "Could not read node preview metadata: column preview_meta holds BLOB, expected "
            "TEXT or NULL");

  // The failure aborts the one update; both the metadata and the position still hold their earlier
  // values, so they are written together in one transaction.
  fail_when("BEFORE UPDATE ON node", "NEW.id = 'n-a'");
  auto failed = update_preview_meta(db(), "n-a", {{"k", 2}}, NodePosition{"n-a", 9, 9});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not update node preview metadata: injected");
  EXPECT_THAT(rows("SELECT preview_meta, pos_x FROM node WHERE id = 'n-a'"),
              ElementsAre("{\"k\":\"v\"}|5.0"));

  // A value that has no JSON text is refused before anything is written.
  auto not_finite = update_preview_meta(db(), "n-c", {{"w", std::nan("")}}, std::nullopt);
  // A NaN has no JSON text, so the call fails with this message.
  ASSERT_FALSE(not_finite.has_value());
  EXPECT_EQ(not_finite.error(),
            "Could not update node preview metadata: a number that is not finite has no JSON "
            "form");
}

// ---- delete_nodes_cascade ----

class DeleteTest : public LineageWriteTest {
 protected:
  // a -> b (e-ab); b and c -> d (e-bcd); c stays a root.
  void SetUp() override {
    // insert_generation stores a node together with the edge that produces it, which is how n-b
    // and n-d get their edges; n-a and n-c are plain nodes.
    LineageWriteTest::SetUp();
    ASSERT_TRUE(upsert_node(db(), make_node("n-a")));
    ASSERT_TRUE(upsert_node(db(), make_node("n-c")));
    ASSERT_TRUE(insert_generation(db(), make_node("n-b"), make_edge("e-ab", {"n-a"}, "n-b")));
    ASSERT_TRUE(
        insert_generation(db(), make_node("n-d"), make_edge("e-bcd", {"n-b", "n-c"}, "n-d")));
  }
};

TEST_F(DeleteTest, CascadeRemovesTheEdgesIntoAndOutOfEachNode) {
  ASSERT_TRUE(delete_nodes_cascade(db(), std::vector<std::string>{"n-b"}));
  // e-ab produced n-b; e-bcd lists n-b as a parent, though its child n-d stays.
  EXPECT_THAT(rows("SELECT id FROM node ORDER BY id"), ElementsAre("n-a", "n-c", "n-d"));
  // Both edges are gone, and n-d remains without any edge producing it.
  EXPECT_THAT(rows("SELECT id FROM edge"), IsEmpty());
  // An empty id list succeeds.
  EXPECT_TRUE(delete_nodes_cascade(db(), {}));
}

TEST_F(DeleteTest, CascadeIsAllOrNone) {
  // The second "n-d" finds no row because the first was just deleted, so the call fails and the
  // first deletion is undone: four nodes and two edges remain.
  auto twice = delete_nodes_cascade(db(), std::vector<std::string>{"n-d", "n-d"});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "Node not found: n-d");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM node"), "4");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM edge"), "2");

  // n-d is deleted first, then the trigger aborts on n-b; everything is rolled back.
  fail_when("BEFORE DELETE ON node", "OLD.id = 'n-b'");
  auto failed = delete_nodes_cascade(db(), std::vector<std::string>{"n-d", "n-b"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not delete node: injected");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM node"), "4");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM edge"), "2");
  raw().exec("DROP TRIGGER inject");

  // Deleting n-b first removes the edges whose child is n-b, which includes e-ab, so the failure
  // is reported as a child-edge deletion.
  fail_when("BEFORE DELETE ON edge", "OLD.id = 'e-ab'");
  auto child_edges = delete_nodes_cascade(db(), std::vector<std::string>{"n-b"});
  ASSERT_FALSE(child_edges.has_value());
  EXPECT_EQ(child_edges.error(), "Could not delete child edges: injected");
  raw().exec("DROP TRIGGER inject");

  // An edge whose parents are not JSON stops the parent-edge statement.
  raw().exec(
      "INSERT INTO edge (id, parent_node_ids, child_node_id, capability, provider, "
      "params, created_at) VALUES ('e-bad', '{bad', 'n-c', 'c', 'p', '{}', 'c')");
  // e-bad's child is n-c, not n-a, yet its parent text is still read while looking for edges that
  // list n-a as a parent, and the parse error aborts the deletion; e-bad and the other two edges
  // stay.
  auto parents = delete_nodes_cascade(db(), std::vector<std::string>{"n-a"});
  ASSERT_FALSE(parents.has_value());
  EXPECT_EQ(parents.error(), "Could not delete parent edges: malformed JSON");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM edge"), "3");
}

// delete_node_set removes exactly the listed nodes and edges and does no cascading of its own.
TEST_F(DeleteTest, SetDeleteRemovesTheListedRowsOnly) {
  const std::vector<std::string> nodes = {"n-b", "n-d"};
  const std::vector<std::string> edges = {"e-ab", "e-bcd"};
  ASSERT_TRUE(delete_node_set(db(), nodes, edges));
  EXPECT_THAT(rows("SELECT id FROM node ORDER BY id"), ElementsAre("n-a", "n-c"));
  EXPECT_THAT(rows("SELECT id FROM edge"), IsEmpty());
  EXPECT_TRUE(delete_node_set(db(), {}, {}));
}

TEST_F(DeleteTest, SetDeleteIsAllOrNone) {
  // Reads "nodes/edges" in one value so each failure below can be checked as leaving "4/2".
  const auto counts = [&] {
    return raw().value("SELECT (SELECT COUNT(*) FROM node) || '/' || (SELECT COUNT(*) FROM edge)");
  };
  // An edge left behind that still produces a listed node: the foreign key refuses.
  auto kept_edge = delete_node_set(db(), std::vector<std::string>{"n-b", "n-d"},
                                   std::vector<std::string>{"e-ab"});
  ASSERT_FALSE(kept_edge.has_value());
  EXPECT_EQ(kept_edge.error(), "Could not delete node: FOREIGN KEY constraint failed");
  EXPECT_EQ(counts(), "4/2");

  // A listed edge that does not exist fails the whole call, and e-ab is restored.
  auto gone_edge = delete_node_set(db(), std::vector<std::string>{"n-b"},
                                   std::vector<std::string>{"e-ab", "e-zz"});
  ASSERT_FALSE(gone_edge.has_value());
  EXPECT_EQ(gone_edge.error(), "Edge not found: e-zz");
  EXPECT_EQ(counts(), "4/2");

  // As in the cascade, a node listed twice is not found the second time and the call fails.
  auto gone_node = delete_node_set(db(), std::vector<std::string>{"n-d", "n-d"},
                                   std::vector<std::string>{"e-bcd"});
  ASSERT_FALSE(gone_node.has_value());
  EXPECT_EQ(gone_node.error(), "Node not found: n-d");
  EXPECT_EQ(counts(), "4/2");

  // The edge deletion aborts, so n-d is kept as well.
  fail_when("BEFORE DELETE ON edge", "OLD.id = 'e-bcd'");
  auto failed =
      delete_node_set(db(), std::vector<std::string>{"n-d"}, std::vector<std::string>{"e-bcd"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not delete edge: injected");
  EXPECT_EQ(counts(), "4/2");
}

// ---- insert_generation ----

TEST_F(LineageWriteTest, InsertGenerationWritesBothRowsOrNeither) {
  AssetNode node = make_node("n-g");
  node.title = "Generating";
  // Parent ids are stored as given, duplicates included, and need not name an existing node; only
  // child_node_id is checked by the foreign key.
  AssetEdge edge = make_edge("e-g", {"n-p", "n-p"}, "n-g");
  edge.params = json_text(R"({"z":[{"b":1,"a":0.5}],"a":"x"})");
  edge.task_status = "queued";
  edge.cost = 3;
  edge.idempotency_key = "gen-1";
  edge.owner_account_id = "acct";
  edge.skill_ref = "skill";
  ASSERT_TRUE(insert_generation(db(), node, edge));
  // Columns follow the table order. params is stored with keys sorted at every level, cost 3 reads
  // back as 3.0, and the fields left unset are NULL.
  EXPECT_THAT(rows("SELECT * FROM edge"),
              ElementsAre("e-g|[\"n-p\",\"n-p\"]|n-g|image.generate|prov|NULL|{\"a\":\"x\",\"z\":"
                          "[{\"a\":0.5,\"b\":1}]}|queued|NULL|NULL|3.0|NULL|2024-05-01T09:30:00."
                          "000Z|skill|NULL|gen-1|acct"));

  // The edge names a node that does not exist: neither row is stored.
  auto orphan = insert_generation(db(), make_node("n-h"), make_edge("e-h", {}, "n-nowhere"));
  // The node insert succeeds, then the edge insert fails on the foreign key; the node is rolled
  // back with it.
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), "Could not insert edge: FOREIGN KEY constraint failed");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM node WHERE id = 'n-h'"), "0");

  // A plain insert: an existing id fails on the primary key.
  auto existing = insert_generation(db(), make_node("n-g"), make_edge("e-i", {}, "n-g"));
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error(), "Could not insert node: UNIQUE constraint failed: node.id");
  EXPECT_EQ(raw().value("SELECT COUNT(*) FROM edge"), "1");
}

// ---- update_generation_lifecycle ----

TEST_F(LineageWriteTest, LifecycleUpdatesNodeAndEdgeTogether) {
  // The arguments after the two ids are title, file path, task status, cost, error, task ref and
  // billing status, as the checks below show.
  AssetEdge edge = make_edge("e-g", {}, "n-g");
  edge.cost = 2;
  edge.error = "old error";
  edge.billing_status = "held";
  ASSERT_TRUE(insert_generation(db(), make_node("n-g"), edge));
  raw().exec("UPDATE node SET preview_meta = '{\"keep\":1}'");

  ASSERT_TRUE(update_generation_lifecycle(db(), "e-g", "n-g", "Running", std::nullopt, "succeeded",
                                          std::nullopt, std::nullopt, "task-1", std::nullopt));
  // No file: in_gallery and the preview stay; no error clears the stored one; no cost keeps it.
  EXPECT_THAT(rows("SELECT title, IFNULL(file_path, 'NULL'), preview_meta, in_gallery FROM node"),
              ElementsAre("Running|NULL|{\"keep\":1}|0"));
  EXPECT_THAT(rows("SELECT task_status, cost, IFNULL(error, 'NULL'), task_ref, billing_status "
                   "FROM edge"),
              ElementsAre("succeeded|2.0|NULL|task-1|held"));

  // With a file and a succeeded status the file path is set and preview_meta is replaced by just
  // thumbPath, dropping the "keep" key. The node joins the Gallery. The cost and error are
  // overwritten, billing becomes settled, and the absent task ref keeps task-1.
  ASSERT_TRUE(update_generation_lifecycle(db(), "e-g", "n-g", "Done", "assets/out.png", "succeeded",
                                          4.5, "late", std::nullopt, "settled"));
  EXPECT_THAT(rows("SELECT title, file_path, preview_meta, in_gallery FROM node"),
              ElementsAre("Done|assets/out.png|{\"thumbPath\":\"assets/out.png\"}|1"));
  EXPECT_THAT(rows("SELECT task_status, cost, error, task_ref, billing_status FROM edge"),
              ElementsAre("succeeded|4.5|late|task-1|settled"));

  // A failed status with a file does not join the Gallery, and nothing takes a node out.
  ASSERT_TRUE(update_generation_lifecycle(db(), "e-g", "n-g", "Done", "assets/o2.png", "failed",
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // A failed status with a file leaves the node in the Gallery.
  EXPECT_EQ(raw().value("SELECT in_gallery FROM node"), "1");
}

TEST_F(LineageWriteTest, LifecycleFailuresRollBackTheNode) {
  ASSERT_TRUE(insert_generation(db(), make_node("n-g"), make_edge("e-g", {}, "n-g")));
  // The call carries a title and a file, yet the node's title stays NULL and it does not join the
  // Gallery.
  auto no_edge =
      update_generation_lifecycle(db(), "e-x", "n-g", "Changed", "assets/a.png", "succeeded", 1.0,
                                  std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_edge.has_value());
  EXPECT_EQ(no_edge.error(), (GenerationWriteError{GenerationWriteFailure::kEdgeNotFound,
                                                   "Edge not found: e-x"}));
  EXPECT_THAT(rows("SELECT IFNULL(title, 'NULL'), in_gallery FROM node"), ElementsAre("NULL|0"));

  // An unknown node id fails with kNodeNotFound, and the edge's task status stays NULL.
  auto no_node =
      update_generation_lifecycle(db(), "e-g", "n-x", "Changed", std::nullopt, "running",
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_node.has_value());
  EXPECT_EQ(no_node.error(), (GenerationWriteError{GenerationWriteFailure::kNodeNotFound,
                                                   "Node not found: n-x"}));
  EXPECT_EQ(raw().value("SELECT IFNULL(task_status, 'NULL') FROM edge"), "NULL");

  // The edge update aborts, and the node's title is left NULL.
  fail_when("BEFORE UPDATE ON edge", "1");
  auto failed = update_generation_lifecycle(db(), "e-g", "n-g", "Changed", std::nullopt, "running",
                                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (GenerationWriteError{GenerationWriteFailure::kFailed,
                                                  "Could not update generation edge: injected"}));
  EXPECT_EQ(raw().value("SELECT IFNULL(title, 'NULL') FROM node"), "NULL");
  raw().exec("DROP TRIGGER inject");

  // With the node update aborting, the error names the node and still carries kFailed.
  fail_when("BEFORE UPDATE ON node", "1");
  auto node_failed =
      update_generation_lifecycle(db(), "e-g", "n-g", "Changed", std::nullopt, "running",
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(node_failed.has_value());
  EXPECT_EQ(node_failed.error(),
            (GenerationWriteError{GenerationWriteFailure::kFailed,
                                  "Could not update generation node: injected"}));
}

// ---- mark_submission_attempt ----

TEST_F(LineageWriteTest, SubmissionAttemptReplacesParamsOnlyWhileTheIntentHolds) {
  // The arguments after the edge id are the idempotency key, the owner account, the params the
  // caller last read and the params to write.
  AssetEdge edge = make_edge("e-g", {}, "n-g");
  edge.params = json_text(R"({"prompt":"cat","seed":1})");
  edge.idempotency_key = "gen-1";
  edge.owner_account_id = "acct";
  ASSERT_TRUE(insert_generation(db(), make_node("n-g"), edge));

  // What the caller last read: the params as load_graph gave them.
  const JsonText read = load_graph(db())->edges[0].params;
  // The params are replaced only if the stored params still equal last_read and the key and owner
  // match.
  const JsonText next = json_text(R"({"prompt":"cat","seed":1,"submitted":true})");
  ASSERT_TRUE(mark_submission_attempt(db(), "e-g", "gen-1", "acct", read, next));
  EXPECT_EQ(raw().value("SELECT params FROM edge"), next.text());

  struct Case {
    const char* name;
    const char* edge_id;
    const char* key;
    const char* owner;
    JsonText last_read;
  };
  // Each case breaks one condition, and each fails the same way, naming the edge id. The first
  // reuses the old read, which is stale now that the params hold next.
  const Case cases[] = {
      {"params changed since read", "e-g", "gen-1", "acct", read},
      {"other key", "e-g", "gen-2", "acct", next},
      {"other owner", "e-g", "gen-1", "other", next},
      {"missing edge", "e-x", "gen-1", "acct", next},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // read is passed as the new params, so any wrongful success would show up as the params
    // reverting.
    auto r = mark_submission_attempt(db(), c.edge_id, c.key, c.owner, c.last_read, read);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              (GenerationWriteError{
                  GenerationWriteFailure::kIntentChanged,
                  std::string("Generation submission intent changed before attempt: ") +
                      c.edge_id}));
    EXPECT_EQ(raw().value("SELECT params FROM edge"), next.text());
  }

  // Once the edge has a task status, the intent has changed.
  raw().exec("UPDATE edge SET task_status = 'queued'");
  // Even with matching key, owner and params, the stored task status makes the call fail with
  // kIntentChanged.
  auto started = mark_submission_attempt(db(), "e-g", "gen-1", "acct", next, read);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            (GenerationWriteError{GenerationWriteFailure::kIntentChanged,
                                  "Generation submission intent changed before attempt: e-g"}));
  EXPECT_EQ(raw().value("SELECT params FROM edge"), next.text());

  // With the task status cleared the intent holds again, so the trigger is what makes this call
  // fail, reported as kFailed.
  raw().exec("UPDATE edge SET task_status = NULL");
  fail_when("BEFORE UPDATE ON edge", "1");
  auto failed = mark_submission_attempt(db(), "e-g", "gen-1", "acct", next, read);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (GenerationWriteError{GenerationWriteFailure::kFailed,
                                  "Could not mark generation submission attempt: injected"}));
}

// ---- The transaction frame of the six ----

struct FrameCase {
  const char* name;
  // Each write is wrapped to return MsgResult<void> so every case can be checked the same way; the
  // two messages are the prefixes expected for a failed BEGIN and a failed COMMIT.
  std::function<MsgResult<void>(LineageDb&)> op;
  const char* start_message;
  const char* commit_message;
};

// Covers the start and commit failure messages of each transactional write, and shows that a
// failed commit leaves the connection out of any transaction with nothing changed.
TEST_F(LineageWriteTest, TransactionStartAndCommitFailuresOfTheSix) {
  const std::vector<std::string> a = {"n-a"};
  const std::vector<std::string> ea = {"e-a"};
  const FrameCase cases[] = {
      {"positions",
       [](LineageDb& d) {
         return update_node_positions_batch(d, std::vector<NodePosition>{{"n-a", 1, 1}});
       },
       "Could not start node position transaction", "Could not commit node position transaction"},
      {"gallery", [&](LineageDb& d) { return set_gallery_membership_batch(d, a, true); },
       "Could not start Gallery membership transaction",
       "Could not commit Gallery membership transaction"},
      {"preview",
       [](LineageDb& d) {
         return update_preview_meta(d, "n-a", {{"k", 1}}, std::nullopt);
       },
       "Could not start preview metadata transaction",
       "Could not commit preview metadata transaction"},
      {"cascade", [&](LineageDb& d) { return delete_nodes_cascade(d, a); },
       "Could not start node deletion", "Could not commit node deletion"},
      {"set delete", [&](LineageDb& d) { return delete_node_set(d, a, ea); },
       "Could not start node deletion", "Could not commit node deletion"},
      {"generation",
       [](LineageDb& d) {
         return insert_generation(d, make_node("n-new"), make_edge("e-new", {}, "n-new"));
       },
       "Could not start graph transaction", "Could not commit graph transaction"},
      {"lifecycle",
       [](LineageDb& d) -> MsgResult<void> {
         // Its GenerationWriteError is reduced to the message so it fits the frame; the kind must
         // be kFailed for both frame failures.
         auto r = update_generation_lifecycle(d, "e-a", "n-a", "T", std::nullopt, "running",
                                              std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt);
         if (r) return {};
         EXPECT_EQ(r.error().kind, GenerationWriteFailure::kFailed) << r.error().message;
         return std::unexpected(r.error().message);
       },
       "Could not start generation lifecycle transaction",
       "Could not commit generation lifecycle transaction"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts clean: the orphan triggers from the previous case are dropped, edges are
    // deleted before nodes because of the foreign key, and n-a with e-a is inserted again.
    raw().exec(
        "DROP TRIGGER IF EXISTS orphan_on_insert; DROP TRIGGER IF EXISTS "
        "orphan_on_update; DROP TRIGGER IF EXISTS orphan_on_delete; DELETE FROM edge; "
        "DELETE FROM node;");
    ASSERT_TRUE(insert_generation(db(), make_node("n-a"), make_edge("e-a", {}, "n-a")));

    // Start: the connection is already inside a transaction.
    ASSERT_TRUE(db().database().execute_batch("BEGIN"));
    // Starting the write's own transaction fails, so the error is its start prefix followed by
    // SQLite's nested-transaction message.
    auto started = c.op(db());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(),
              std::string(c.start_message) + ": cannot start a transaction within a transaction");
    // Ending the outer transaction leaves the connection free for the commit half of the case.
    ASSERT_TRUE(db().database().execute_batch("ROLLBACK"));

    // Commit: every change to a node also writes an edge whose child does not exist, and the
    // foreign key is checked only at COMMIT.
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      // A trigger for each event means every write, whatever it does to node rows, adds an edge
      // whose child does not exist.
      raw().exec(std::string("CREATE TRIGGER orphan_on_") + event + " AFTER " + event +
                 " ON node BEGIN INSERT INTO edge (id, parent_node_ids, child_node_id, "
                 "capability, provider, params, created_at) VALUES ('e-orphan', '[]', "
                 "'n-nowhere', 'c', 'p', '{}', 'c'); END;");
    }
    // Deferring the foreign key check lets the orphan insert pass at the statement and fail only
    // when the write commits.
    ASSERT_TRUE(db().database().execute_batch("PRAGMA defer_foreign_keys=ON"));
    auto committed = c.op(db());
    ASSERT_FALSE(committed.has_value());
    // The error is the commit prefix followed by the foreign key message.
    EXPECT_EQ(committed.error(), std::string(c.commit_message) + ": FOREIGN KEY constraint failed");
    // The failed commit was rolled back: the connection is usable and nothing changed.
    EXPECT_FALSE(db().database().in_transaction());
    EXPECT_THAT(rows("SELECT id FROM edge"), ElementsAre("e-a"));
    EXPECT_THAT(rows("SELECT id, IFNULL(title, ''), in_gallery, IFNULL(pos_x, '') FROM node"),
                ElementsAre("n-a||0|"));
  }
}

}  // namespace
}  // namespace brim::testing
