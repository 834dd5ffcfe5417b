#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "storage/db/lineage_db.h"
#include "storage/db/lineage_fixture.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The "{}" is replaced by table_info with a table name; through RawDb::rows each column comes back
// as "name|type|notnull|default|pk", a missing default as an empty string, e.g.
// "in_gallery|INTEGER|1|0|0".
constexpr const char* kTableInfo =
    "SELECT name, type, [notnull], IFNULL(dflt_value, ''), pk FROM pragma_table_info('{}')";

// Only the first "{}" is replaced, and the name lands inside the quotes as given.
std::string table_info(const std::string& table) {
  std::string sql = kTableInfo;
  sql.replace(sql.find("{}"), 2, table);
  return sql;
}

// Column order, declared types, NOT NULL flags, defaults and primary keys are compared column by
// column, so adding, moving or retyping a column fails here. Only child_node_id carries a foreign
// key; parent_node_ids is stored as JSON text and has none.
TEST_F(LineageDbTest, FreshOpenCreatesTheExactSchema) {
  RawDb raw(db_file());
  EXPECT_THAT(
      raw.rows(table_info("node")),
      ElementsAre("id|TEXT|0||1", "type|TEXT|1||0", "content|TEXT|0||0", "file_path|TEXT|0||0",
                  "preview_meta|TEXT|0||0", "title|TEXT|0||0", "created_at|TEXT|1||0",
                  "pos_x|REAL|0||0", "pos_y|REAL|0||0", "in_gallery|INTEGER|1|0|0"));
  EXPECT_THAT(raw.rows(table_info("edge")),
              ElementsAre("id|TEXT|0||1", "parent_node_ids|TEXT|1||0", "child_node_id|TEXT|1||0",
                          "capability|TEXT|1||0", "provider|TEXT|1||0", "model|TEXT|0||0",
                          "params|TEXT|1||0", "task_status|TEXT|0||0", "billing_status|TEXT|0||0",
                          "task_ref|TEXT|0||0", "cost|REAL|0||0", "error|TEXT|0||0",
                          "created_at|TEXT|1||0", "skill_ref|TEXT|0||0", "step_ref|TEXT|0||0",
                          "idempotency_key|TEXT|0||0", "owner_account_id|TEXT|0||0"));
  EXPECT_THAT(raw.rows("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM "
                       "pragma_foreign_key_list('edge')"),
              ElementsAre("node|child_node_id|id|NO ACTION|NO ACTION"));
  // Origin 'c' keeps only indexes made by CREATE INDEX, leaving out those SQLite makes for primary
  // keys and UNIQUE constraints.
  EXPECT_THAT(raw.rows("SELECT name FROM pragma_index_list('edge') WHERE origin = 'c'"),
              ElementsAre("idx_edge_child"));
  EXPECT_THAT(raw.rows("SELECT name FROM pragma_index_info('idx_edge_child')"),
              ElementsAre("child_node_id"));
  // WAL mode is stored in the file, which is why a second connection reports it.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  // The CHECK on in_gallery holds.
  EXPECT_EQ(sqlite3_exec(raw.get(),
                         "INSERT INTO node (id, type, created_at, in_gallery) VALUES ('n', 't', "
                         "'c', 2)",
                         nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT);
}

TEST_F(LineageDbTest, TheConnectionEnforcesForeignKeysAndKeepsThePassedPath) {
  EXPECT_EQ(db().project_dir(), dir_.path());
  auto stmt = db().database().prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_int64(0), 1);

  // An edge whose child names no node is refused; a node that an edge names cannot go.
  auto orphan = insert_generation(db(), make_node("n-a"), make_edge("e-1", {}, "n-missing"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error(), "Could not insert edge: FOREIGN KEY constraint failed");
  ASSERT_TRUE(insert_generation(db(), make_node("n-b"), make_edge("e-2", {}, "n-b")));
  // The child of e-2 names n-b; with NO ACTION on delete the delete itself fails and reports
  // kConstraint.
  auto del = db().database().execute_batch("DELETE FROM node WHERE id = 'n-b'");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().kind, db::SqlErrorKind::kConstraint);
}

// None of a, b and Project exist yet, so the first open must create every missing level. The
// parent n-x of the edge is never stored; that is accepted because parents carry no foreign key.
TEST(LineageOpen, CreatesMissingFoldersAndOpeningTwiceChangesNothing) {
  TempDir dir;
  const fs::path project = dir.path() / "a" / "b" / "Project";
  {
    auto db = open_lineage_db(project);
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(insert_generation(*db, make_node("n-a"), make_edge("e-1", {"n-x"}, "n-a")));
  }
  std::string schema_before;
  {
    RawDb raw(project / "lineage.db");
    schema_before = raw.value("SELECT group_concat(sql, ';') FROM sqlite_schema");
  }
  auto again = open_lineage_db(project);
  ASSERT_TRUE(again.has_value()) << again.error();
  RawDb raw(project / "lineage.db");
  EXPECT_EQ(raw.value("SELECT group_concat(sql, ';') FROM sqlite_schema"), schema_before);
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM edge"), "1");
  EXPECT_TRUE(fs::exists(project / "lineage.db-wal"));
}

// The link points at an existing empty file, so the refusal comes from the link itself and not
// from what it points at.
TEST(LineageOpen, RefusesALinkAndADirectoryInPlaceOfTheFile) {
  TempDir dir;
  const fs::path linked = dir.path() / "linked";
  fs::create_directories(linked);
  write_file(dir.path() / "elsewhere.db", "");
  fs::create_symlink(dir.path() / "elsewhere.db", linked / "lineage.db");
  auto link = open_lineage_db(linked);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "Project lineage database must not be a symlink.");

  const fs::path folder = dir.path() / "folder";
  // A directory named lineage.db: both open functions give the same message.
  fs::create_directories(folder / "lineage.db");
  auto directory = open_lineage_db(folder);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "Project lineage database must be a regular file.");
  auto existing = open_existing_lineage_db(folder);
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error(), "Project lineage database must be a regular file.");
}

TEST(LineageOpen, ReportsAFolderThatCannotBeCreated) {
  TempDir dir;
  // A regular file stands where a folder of the path is needed; only the prefix of the message is
  // checked, the rest comes from the operating system.
  write_file(dir.path() / "file", "x");
  auto r = open_lineage_db(dir.path() / "file" / "project");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Could not create project directory: "));
}

TEST(LineageOpen, ReportsAFileThatIsNotADatabase) {
  TempDir dir;
  write_file(dir.path() / "lineage.db", std::string(4096, 'x'));
  auto r = open_lineage_db(dir.path());
  ASSERT_FALSE(r.has_value());
  // The open itself is lazy; the first statement (the pragmas) finds the file unusable.
  EXPECT_EQ(r.error(), "Could not set SQLite pragmas: file is not a database");
}

// Neither a missing file nor a missing folder may be created by open_existing_lineage_db; a
// missing folder already fails when its path is resolved.
TEST(LineageOpenExisting, CreatesNothing) {
  TempDir dir;
  auto missing_file = open_existing_lineage_db(dir.path());
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_EQ(missing_file.error(), "Lineage database does not exist.");
  EXPECT_FALSE(fs::exists(dir.path() / "lineage.db"));

  auto missing_folder = open_existing_lineage_db(dir.path() / "gone");
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error(),
            "Could not resolve project directory: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));

  ASSERT_TRUE(open_lineage_db(dir.path()).has_value());
  auto existing = open_existing_lineage_db(dir.path());
  ASSERT_TRUE(existing.has_value()) << existing.error();
  // It opens the canonical folder.
  EXPECT_EQ(existing->project_dir(), fs::canonical(dir.path()));
}

// write_gate is null until one is attached; open_duplicate hands the same gate object (equal
// pointers) and the same project folder to the new connection.
TEST_F(LineageDbTest, DuplicatesShareTheWriteGateAndSeeEachOthersCommits) {
  EXPECT_EQ(db().write_gate(), nullptr);
  db().attach_write_gate(make_lineage_write_gate());
  auto dup = db().open_duplicate();
  ASSERT_TRUE(dup.has_value()) << dup.error();
  EXPECT_EQ(dup->write_gate(), db().write_gate());
  EXPECT_EQ(dup->project_dir(), db().project_dir());

  // data_version moves for commits of the other connection only.
  const std::int64_t before = db().data_version().value();
  ASSERT_TRUE(upsert_node(db(), make_node("n-own")));
  EXPECT_EQ(db().data_version().value(), before);
  ASSERT_TRUE(upsert_node(*dup, make_node("n-dup")));
  EXPECT_NE(db().data_version().value(), before);
  // Both commits went into one file, so the first connection reads both nodes.
  EXPECT_EQ(load_graph(db())->nodes.size(), 2u);
}

// with_locked turns an exception thrown by the holder into an error result instead of letting it
// escape. After that the gate stays poisoned for every connection that shares it: with_locked
// returns core_unavailable and lock() yields a false value.
TEST_F(LineageDbTest, AWriteGateLeftByAFailedHolderIsPoisonedForEveryDuplicate) {
  db().attach_write_gate(make_lineage_write_gate());
  auto dup = db().open_duplicate();
  ASSERT_TRUE(dup.has_value());
  auto thrown = db().write_gate()->with_locked(
      [](auto&) -> Result<void> { throw std::runtime_error("holder failed"); });
  ASSERT_FALSE(thrown.has_value());
  auto later = dup->write_gate()->with_locked([](auto&) { return 1; });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), (CoreError{"core_unavailable", "desktop core state lock is poisoned"}));
  EXPECT_FALSE(dup->write_gate()->lock());
}

}  // namespace
}  // namespace brim::testing
