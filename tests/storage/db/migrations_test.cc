/*
 * Tests the schema migration that open_lineage_db runs on an existing file. Each test builds an
 * older layout with a raw connection, closes it, opens the file, and then checks columns, rows,
 * the foreign key, the index and the journal mode. Columns are added one step at a time, each
 * committed on its own. The edge table is then rebuilt so task_status can be NULL. A failed step
 * stops the run and keeps earlier steps, and a later open continues from where it stopped.
 */
#include "storage/migrations/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/db/lineage_db.h"
#include "storage/db/lineage_fixture.h"
#include "storage/db/lineage_read.h"
#include "storage/db/sqlite.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The first released schema: no positions or Gallery flag on nodes, no references, billing,
// idempotency key or owner on edges, and a task status that every edge had to carry.
constexpr const char* kOldNode =
    "CREATE TABLE node (id TEXT PRIMARY KEY, type TEXT NOT NULL, content TEXT, file_path TEXT, "
    "preview_meta TEXT, title TEXT, created_at TEXT NOT NULL);";
// task_status is NOT NULL here, and the foreign key and index must carry across the rebuild.
constexpr const char* kOldEdge =
    "CREATE TABLE edge (id TEXT PRIMARY KEY, parent_node_ids TEXT NOT NULL, child_node_id TEXT "
    "NOT NULL, capability TEXT NOT NULL, provider TEXT NOT NULL, model TEXT, params TEXT NOT "
    "NULL, task_status TEXT NOT NULL, task_ref TEXT, cost REAL, error TEXT, created_at TEXT NOT "
    "NULL, FOREIGN KEY (child_node_id) REFERENCES node(id));"
    "CREATE INDEX idx_edge_child ON edge(child_node_id);";
// e-2 is inserted before e-1, so it gets rowid 1; both share one created_at, and e-1's params have
// unsorted keys.
constexpr const char* kOldRows =
    "INSERT INTO node VALUES ('n-a', 'image', NULL, 'assets/a.png', '{\"thumbPath\":\"x\"}', "
    "'A', '2024-01-01T00:00:00.000Z');"
    "INSERT INTO node VALUES ('n-b', 'text', 'hello', NULL, NULL, NULL, "
    "'2024-01-01T00:00:00.000Z');"
    "INSERT INTO edge VALUES ('e-2', '[\"n-a\"]', 'n-b', 'text.generate', 'p', 'm', '{}', "
    "'succeeded', 'ref', 1.5, NULL, '2024-01-02T00:00:00.000Z');"
    "INSERT INTO edge VALUES ('e-1', '[]', 'n-a', 'image.generate', 'p', NULL, "
    "'{\"b\":1,\"a\":2}', 'failed', NULL, NULL, 'boom', '2024-01-02T00:00:00.000Z');";

std::vector<std::string> column_names(RawDb& raw, const std::string& table) {
  return raw.rows("SELECT name FROM pragma_table_info('" + table + "')");
}

// Opens its own read-write connection so the check sees the file as committed, and turns an open
// failure into its message.
MsgResult<bool> task_status_not_null(const fs::path& file) {
  auto db = db::Database::open(file, db::open_flags::kReadWrite);
  if (!db) return std::unexpected(db.error().message);
  return column_is_not_null(*db, "edge", "task_status");
}

TEST(LineageMigrations, BringTheFirstSchemaUpToDate) {
  TempDir dir;
  {
    // The scope closes this connection before the migration opens the file.
    RawDb raw(dir / "lineage.db");
    raw.exec(std::string(kOldNode) + kOldEdge + kOldRows);
  }
  auto db = open_lineage_db(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error();

  RawDb raw(dir / "lineage.db");
  // Added columns come after the old ones, in the order of the steps.
  EXPECT_THAT(column_names(raw, "node"),
              ElementsAre("id", "type", "content", "file_path", "preview_meta", "title",
                          "created_at", "pos_x", "pos_y", "in_gallery"));
  // Old rows get NULL positions and 0 for in_gallery.
  EXPECT_THAT(raw.rows("SELECT id, IFNULL(pos_x, 'NULL'), IFNULL(pos_y, 'NULL'), in_gallery "
                       "FROM node ORDER BY id"),
              ElementsAre("n-a|NULL|NULL|0", "n-b|NULL|NULL|0"));
  // The rebuilt edge has the schema's 17 columns in table order, task_status nullable.
  EXPECT_THAT(
      column_names(raw, "edge"),
      ElementsAre("id", "parent_node_ids", "child_node_id", "capability", "provider", "model",
                  "params", "task_status", "billing_status", "task_ref", "cost", "error",
                  "created_at", "skill_ref", "step_ref", "idempotency_key", "owner_account_id"));
  // The rebuild clears task_status's NOT NULL flag.
  EXPECT_EQ(raw.value("SELECT [notnull] FROM pragma_table_info('edge') WHERE name = "
                      "'task_status'"),
            "0");
  // Every row survives unchanged, with its rowid, and so do the foreign key and the index.
  EXPECT_THAT(raw.rows("SELECT rowid, id, parent_node_ids, child_node_id, task_status, task_ref, "
                       "cost, error, skill_ref, billing_status, owner_account_id FROM edge ORDER "
                       "BY rowid"),
              ElementsAre("1|e-2|[\"n-a\"]|n-b|succeeded|ref|1.5|NULL|NULL|NULL|NULL",
                          "2|e-1|[]|n-a|failed|NULL|NULL|boom|NULL|NULL|NULL"));
  EXPECT_THAT(raw.rows("SELECT \"table\", \"from\" FROM pragma_foreign_key_list('edge')"),
              ElementsAre("node|child_node_id"));
  EXPECT_THAT(raw.rows("SELECT name FROM pragma_index_list('edge') WHERE origin = 'c'"),
              ElementsAre("idx_edge_child"));
  // The rebuild leaves no table with this name in the schema.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                      "'edge_before_nullable_task_status'"),
            "0");
  // The open leaves the file in WAL journal mode.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");

  // The graph reads back; equal created_at keeps the rowid order across the rebuild.
  auto graph = load_graph(*db);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  ASSERT_EQ(graph->edges.size(), 2u);
  EXPECT_EQ(graph->edges[0].id, "e-2");
  // e-1's params read back with sorted keys.
  EXPECT_EQ(graph->edges[1].params.text(), R"({"a":2,"b":1})");
  // The connection still enforces foreign keys after the rebuild.
  auto stmt = db->database().prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->column_int64(0), 1);

  // A second open finds nothing to do.
  const std::string schema = raw.value("SELECT group_concat(sql, ';') FROM sqlite_schema");
  ASSERT_TRUE(open_lineage_db(dir.path()).has_value());
  EXPECT_EQ(raw.value("SELECT group_concat(sql, ';') FROM sqlite_schema"), schema);
}

// node already has pos_x and pos_y, so only in_gallery is added; the stored positions are kept and
// the new flag reads 0.
TEST(LineageMigrations, AddOnlyTheColumnsThatAreMissing) {
  TempDir dir;
  {
    RawDb raw(dir / "lineage.db");
    raw.exec(
        "CREATE TABLE node (id TEXT PRIMARY KEY, type TEXT NOT NULL, content TEXT, file_path "
        "TEXT, preview_meta TEXT, title TEXT, created_at TEXT NOT NULL, pos_x REAL, pos_y REAL);"
        "INSERT INTO node VALUES ('n-a', 'image', NULL, NULL, NULL, NULL, 'c', 1.5, 2.5);");
  }
  ASSERT_TRUE(open_lineage_db(dir.path()).has_value());
  RawDb raw(dir / "lineage.db");
  EXPECT_EQ(raw.value("SELECT pos_x || ',' || pos_y || ',' || in_gallery FROM node"), "1.5,2.5,0");
  // A missing edge table is created whole by the schema batch.
  EXPECT_EQ(column_names(raw, "edge").size(), 17u);
}

// The old edge's child n-gone has no node row, yet the rebuild copies it and the migration still
// finishes with task_status nullable.
TEST(LineageMigrations, AnEdgeWhoseChildIsMissingIsCopiedByTheRebuild) {
  TempDir dir;
  {
    RawDb raw(dir / "lineage.db");
    raw.exec(std::string(kOldNode) + kOldEdge +
             "INSERT INTO edge VALUES ('e-orphan', '[]', 'n-gone', 'c', 'p', NULL, '{}', "
             "'failed', NULL, NULL, NULL, 'c');");
  }
  auto db = open_lineage_db(dir.path());
  ASSERT_TRUE(db.has_value()) << db.error();
  auto graph = load_graph(*db);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  ASSERT_EQ(graph->edges.size(), 1u);
  EXPECT_EQ(graph->edges[0].child_node_id, "n-gone");
  EXPECT_EQ(task_status_not_null(dir / "lineage.db"), false);
}

TEST(LineageMigrations, AFailedRebuildRollsBackAndTheNextOpenContinues) {
  TempDir dir;
  {
    RawDb raw(dir / "lineage.db");
    // parent_node_ids was nullable in this build, and one row holds NULL: the copy into the
    // rebuilt table (NOT NULL) fails.
    raw.exec(std::string(kOldNode) +
             "CREATE TABLE edge (id TEXT PRIMARY KEY, parent_node_ids TEXT, child_node_id TEXT "
             "NOT NULL, capability TEXT NOT NULL, provider TEXT NOT NULL, model TEXT, params "
             "TEXT NOT NULL, task_status TEXT NOT NULL, task_ref TEXT, cost REAL, error TEXT, "
             "created_at TEXT NOT NULL);"
             "CREATE INDEX idx_edge_child ON edge(child_node_id);"
             "INSERT INTO node VALUES ('n-a', 'image', NULL, NULL, NULL, NULL, 'c');"
             "INSERT INTO edge VALUES ('e-1', NULL, 'n-a', 'c', 'p', NULL, '{}', 'queued', "
             "NULL, NULL, NULL, 'c');");
  }
  std::string edge_sql_before;
  {
    RawDb raw(dir / "lineage.db");
    // Saved so the failed rebuild can be shown to leave the edge declaration as it was.
    edge_sql_before = raw.value("SELECT sql FROM sqlite_schema WHERE name = 'edge'");
  }
  auto failed = open_lineage_db(dir.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "Could not migrate nullable task_status: NOT NULL constraint failed: "
            "edge.parent_node_ids");
  {
    RawDb raw(dir / "lineage.db");
    // The column additions before the rebuild committed one by one and stay...
    EXPECT_THAT(column_names(raw, "node"),
                ElementsAre("id", "type", "content", "file_path", "preview_meta", "title",
                            "created_at", "pos_x", "pos_y", "in_gallery"));
    EXPECT_THAT(
        column_names(raw, "edge"),
        ElementsAre("id", "parent_node_ids", "child_node_id", "capability", "provider", "model",
                    "params", "task_status", "task_ref", "cost", "error", "created_at", "skill_ref",
                    "step_ref", "billing_status", "idempotency_key", "owner_account_id"));
    // ...while `edge` itself is as it was: same declaration (plus the added columns), same
    // rows, same index, no half-renamed table.
    EXPECT_EQ(raw.value("SELECT [notnull] FROM pragma_table_info('edge') WHERE name = "
                        "'task_status'"),
              "1");
    EXPECT_EQ(raw.value("SELECT id || '|' || IFNULL(parent_node_ids, 'NULL') FROM edge"),
              "e-1|NULL");
    EXPECT_THAT(raw.rows("SELECT name FROM pragma_index_list('edge') WHERE origin = 'c'"),
                ElementsAre("idx_edge_child"));
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_schema WHERE name = "
                        "'edge_before_nullable_task_status'"),
              "0");
    // ADD COLUMN inserts new definitions before the closing parenthesis, so the stored text starts
    // with the old declaration minus its last character.
    EXPECT_THAT(raw.value("SELECT sql FROM sqlite_schema WHERE name = 'edge'"),
                ::testing::StartsWith(edge_sql_before.substr(0, edge_sql_before.size() - 1)));
    // The row is repaired by hand.
    raw.exec("UPDATE edge SET parent_node_ids = '[]'");
  }
  // After the hand repair the open completes the rebuild; the copied row keeps its task status.
  auto reopened = open_lineage_db(dir.path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(task_status_not_null(dir / "lineage.db"), false);
  auto graph = load_graph(*reopened);
  ASSERT_TRUE(graph.has_value()) << graph.error();
  ASSERT_EQ(graph->edges.size(), 1u);
  EXPECT_EQ(graph->edges[0].task_status, "queued");
}

TEST(LineageMigrations, AFailedColumnStepKeepsTheStepsBeforeIt) {
  TempDir dir;
  {
    RawDb raw(dir / "lineage.db");
    // A column spelt "Skill_Ref": the check compares names exactly and finds no skill_ref, but
    // SQLite's column names ignore case, so adding skill_ref fails.
    raw.exec(std::string(kOldNode) + kOldEdge + "ALTER TABLE edge ADD COLUMN Skill_Ref TEXT;");
  }
  auto failed = open_lineage_db(dir.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not add skill_ref column: duplicate column name: skill_ref");
  {
    RawDb raw(dir / "lineage.db");
    // Steps 1 to 3 committed before step 4 failed; nothing after it ran.
    EXPECT_THAT(column_names(raw, "node"),
                ElementsAre("id", "type", "content", "file_path", "preview_meta", "title",
                            "created_at", "pos_x", "pos_y", "in_gallery"));
    // The twelve old columns plus Skill_Ref; no later column was added.
    EXPECT_EQ(column_names(raw, "edge").size(), 13u);
    // The rebuild never ran, so task_status is still NOT NULL.
    EXPECT_EQ(task_status_not_null(dir / "lineage.db"), true);
    // After the rename the existence check finds skill_ref and the remaining steps can run.
    raw.exec("ALTER TABLE edge RENAME COLUMN Skill_Ref TO skill_ref;");
  }
  auto reopened = open_lineage_db(dir.path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  RawDb raw(dir / "lineage.db");
  EXPECT_EQ(column_names(raw, "edge").size(), 17u);
  EXPECT_EQ(task_status_not_null(dir / "lineage.db"), false);
}

// A missing table and a missing column both read as false rather than as errors.
TEST(LineageMigrations, ColumnChecksReadPragmaTableInfo) {
  TempDir dir;
  auto opened = open_lineage_db(dir.path());
  ASSERT_TRUE(opened.has_value());
  db::Database& db = opened->database();
  EXPECT_EQ(column_exists(db, "node", "pos_x"), true);
  EXPECT_EQ(column_exists(db, "node", "POS_X"), false);  // the name compares exactly
  EXPECT_EQ(column_exists(db, "nothing", "pos_x"), false);
  EXPECT_EQ(column_is_not_null(db, "node", "type"), true);
  EXPECT_EQ(column_is_not_null(db, "node", "title"), false);
  EXPECT_EQ(column_is_not_null(db, "node", "missing"), false);
}

}  // namespace
}  // namespace brim::testing
