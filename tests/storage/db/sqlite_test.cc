/*
 * Tests the SQLite wrapper against a fresh database file in a temporary folder. Each test opens
 * the file with a table t keyed by text, then checks transactions, the statement cache, how SQLite
 * result codes map to SqlErrorKind with SQLite's own messages, binding and reading of each storage
 * class, and open flags. Calls return expected-like values whose error() holds a kind and a
 * message, so each failure case asserts !has_value() before it reads error().
 */
#include "storage/db/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/db/lineage_fixture.h"

namespace brim::db {
namespace {

namespace fs = std::filesystem;
using brim::testing::TempDir;

// Read-write, create if missing, and no per-connection mutex; every open here uses these flags,
// and the link test adds kNoFollow on top.
constexpr int kFlags = open_flags::kReadWrite | open_flags::kCreate | open_flags::kNoMutex;

// Opens or creates the file and makes sure table t exists; IF NOT EXISTS lets a second connection
// to the same file, as in the busy case, open without failing.
Database open_db(const fs::path& file) {
  auto db = Database::open(file, kFlags);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  EXPECT_TRUE(db->execute_batch("CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v);"));
  return std::move(*db);
}

// Counts the rows of t through a fresh statement; step() yields true when a row is ready, so the
// single aggregate row is read from column 0.
std::int64_t count(Database& db) {
  auto s = db.prepare("SELECT COUNT(*) FROM t");
  EXPECT_TRUE(s && s->step().value());
  return s->column_int64(0);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir dir;
  Database db = open_db(dir / "x.db");
  {
    // This deferred transaction is dropped at the end of the block without a commit, so the insert
    // is rolled back.
    auto tx = Transaction::begin(db, Transaction::Mode::kDeferred);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES ('a', 1)"));
    EXPECT_TRUE(db.in_transaction());
  }
  // Leaving the block returns the connection to autocommit, and the uncommitted row is gone, so
  // the count is 0.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count(db), 0);
  {
    // An immediate transaction that commits keeps its row, so the count after the block is 1.
    auto tx = Transaction::begin(db, Transaction::Mode::kImmediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES ('a', 1)"));
    ASSERT_TRUE(tx->commit());
    tx->rollback();  // over already: nothing happens
  }
  EXPECT_EQ(count(db), 1);
  // A transaction inside a transaction is refused with SQLite's text.
  auto outer = Transaction::begin(db, Transaction::Mode::kDeferred);
  // outer is still open, so SQLite itself refuses the BEGIN, and its text and generic error kind
  // are passed through unchanged.
  auto inner = Transaction::begin(db, Transaction::Mode::kDeferred);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message, "cannot start a transaction within a transaction");
  EXPECT_EQ(inner.error().kind, SqlErrorKind::kError);
}

TEST(Sqlite, CachedStatementsComeBackResetAndUnbound) {
  TempDir dir;
  Database db = open_db(dir.path() / "cache.db");
  ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES ('a', 1), ('b', 2);"));
  // ?1 is used twice: bound to 'b' it matches only row b; left NULL, the OR makes every row match,
  // ordered a then b.
  constexpr std::string_view kSql = "SELECT v FROM t WHERE k = ?1 OR ?1 IS NULL ORDER BY k";
  {
    auto stmt = db.prepare_cached(kSql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE((*stmt)->bind_text(1, "b"));
    ASSERT_TRUE((*stmt)->step().value());
    EXPECT_EQ((*stmt)->column_int64(0), 2);
    // Dropped in the middle of its rows.
  }
  // The cache must hand back the same SQL reset, not resumed after row b, and with its binding
  // cleared; if 'b' were still bound, the first row would read 2, not 1.
  auto again = db.prepare_cached(kSql);
  ASSERT_TRUE(again);
  // Reset and unbound: ?1 is NULL now, so every row comes, from the first.
  ASSERT_TRUE((*again)->step().value());
  EXPECT_EQ((*again)->column_int64(0), 1);
  ASSERT_TRUE((*again)->step().value());
  EXPECT_EQ((*again)->column_int64(0), 2);
}

TEST(Sqlite, ErrorsAreMappedByKind) {
  TempDir dir;
  Database db = open_db(dir / "x.db");
  ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES ('a', 1)"));
  // Reusing key 'a' breaks the primary key of t, which maps to kConstraint.
  auto dup = db.execute_batch("INSERT INTO t VALUES ('a', 2)");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, SqlErrorKind::kConstraint);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");

  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, SqlErrorKind::kError);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");

  // SQL that holds only a comment prepares to no statement, and the wrapper reports that as
  // misuse.
  auto empty = db.prepare("  -- nothing");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, SqlErrorKind::kMisuse);

  auto stmt = db.prepare("SELECT ?1");
  ASSERT_TRUE(stmt.has_value());
  // The statement has one parameter, so index 2 is out of range and the bind fails as kMisuse.
  auto range = stmt->bind_text(2, "x");
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().kind, SqlErrorKind::kMisuse);

  // Another connection holds the write lock: busy after the (short) time-out.
  Database other = open_db(dir / "x.db");
  // A 50 ms busy time-out keeps the wait short; when it runs out while db holds the write lock,
  // BEGIN IMMEDIATE on other fails as kBusy.
  ASSERT_TRUE(other.set_busy_timeout(50));
  auto held = Transaction::begin(db, Transaction::Mode::kImmediate);
  ASSERT_TRUE(held.has_value());
  auto busy = Transaction::begin(other, Transaction::Mode::kImmediate);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, SqlErrorKind::kBusy);
  EXPECT_EQ(busy.error().message, "database is locked");
}

TEST(Sqlite, BindsAndReadsEveryStorageClass) {
  TempDir dir;
  Database db = open_db(dir / "x.db");
  auto ins = db.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(ins.has_value());
  // Resets the insert, binds the key, and lets the given lambda bind the value; execute() returns
  // the rows changed, 1 for each insert.
  const auto put = [&](std::string_view k, auto bind) {
    ins->reset();
    ASSERT_TRUE(ins->bind_text(1, k));
    ASSERT_TRUE(bind(*ins));
    EXPECT_EQ(ins->execute().value(), 1);
  };
  put("int", [](Statement& s) { return s.bind_int64(2, -5); });
  put("real", [](Statement& s) { return s.bind_double(2, 2.5); });
  // The length-3 view keeps the embedded NUL, so the text is bound by length rather than cut at
  // the zero byte.
  put("text", [](Statement& s) { return s.bind_text(2, std::string_view("a\0b", 3)); });
  put("empty", [](Statement& s) { return s.bind_text(2, std::string_view()); });
  put("null", [](Statement& s) { return s.bind_optional_text(2, std::nullopt); });
  put("opt", [](Statement& s) { return s.bind_optional_double(2, 1.0); });

  auto sel = db.prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(sel.has_value());
  // Looks up one key and returns the type of column 0; the row stays current, so the next check
  // can read its value.
  const auto get = [&](std::string_view k) {
    sel->reset();
    EXPECT_TRUE(sel->bind_text(1, k));
    EXPECT_TRUE(sel->step().value());
    return sel->column_type(0);
  };
  EXPECT_EQ(get("int"), ColumnType::kInteger);
  EXPECT_EQ(sel->column_int64(0), -5);
  EXPECT_EQ(get("real"), ColumnType::kFloat);
  EXPECT_EQ(sel->column_double(0), 2.5);
  EXPECT_EQ(get("text"), ColumnType::kText);
  EXPECT_EQ(sel->column_text(0), std::string_view("a\0b", 3));
  EXPECT_EQ(get("empty"), ColumnType::kText);  // empty text, not NULL
  EXPECT_EQ(sel->column_text(0), "");
  EXPECT_EQ(get("null"), ColumnType::kNull);
  EXPECT_EQ(get("opt"), ColumnType::kFloat);
  EXPECT_EQ(sel->column_name(0), "v");
}

TEST(Sqlite, OpenRefusesALinkWithNoFollow) {
  TempDir dir;
  { Database db = open_db(dir / "real.db"); }
  fs::create_symlink(dir / "real.db", dir / "link.db");
  // With kNoFollow, opening through a symlink fails as kCantOpen, while the same path without the
  // flag opens the linked file.
  auto linked = Database::open(dir / "link.db", kFlags | open_flags::kNoFollow);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind, SqlErrorKind::kCantOpen);
  EXPECT_TRUE(Database::open(dir / "link.db", kFlags).has_value());

  // kCreate does not create a missing parent folder, so the open fails with SQLite's cannot-open
  // message.
  auto missing = Database::open(dir / "none" / "x.db", kFlags);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SqlErrorKind::kCantOpen);
  EXPECT_EQ(missing.error().message, "unable to open database file");
}

}  // namespace
}  // namespace brim::db
