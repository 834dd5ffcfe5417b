#include "storage/migrations/migrations.h"

#include <fmt/format.h>

#include <array>

#include "storage/db/schema.h"

namespace brim {

namespace {

struct AddColumn {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};

// In this fixed order; each runs only when its column is missing.
constexpr std::array<AddColumn, 8> kAddColumns = {{
    {"node", "pos_x", "ALTER TABLE node ADD COLUMN pos_x REAL;"},
    {"node", "pos_y", "ALTER TABLE node ADD COLUMN pos_y REAL;"},
    {"node", "in_gallery",
     "ALTER TABLE node ADD COLUMN in_gallery INTEGER NOT NULL DEFAULT 0 CHECK (in_gallery IN (0, "
     "1));"},
    {"edge", "skill_ref", "ALTER TABLE edge ADD COLUMN skill_ref TEXT;"},
    {"edge", "step_ref", "ALTER TABLE edge ADD COLUMN step_ref TEXT;"},
    {"edge", "billing_status", "ALTER TABLE edge ADD COLUMN billing_status TEXT;"},
    {"edge", "idempotency_key", "ALTER TABLE edge ADD COLUMN idempotency_key TEXT;"},
    {"edge", "owner_account_id", "ALTER TABLE edge ADD COLUMN owner_account_id TEXT;"},
}};

MsgResult<void> make_task_status_nullable(db::Database& db) {
  // Foreign keys are switched off around the rebuild (SQLite's documented procedure for
  // rebuilding a table), so that every row is copied unchanged, including
  // an edge whose child node is missing: with them on, one such row written by an older version
  // would fail the copy on every open and lock the project out for good.
  // PRAGMA foreign_keys is a no-op inside a transaction, so it goes before BEGIN.
  if (auto off = db.execute_batch("PRAGMA foreign_keys=OFF;"); !off) {
    return std::unexpected(
        fmt::format("Could not migrate nullable task_status: {}", off.error().message));
  }
  auto rebuilt = db.execute_batch(schema::kNullableTaskStatusRebuild);
  if (!rebuilt && db.in_transaction()) (void)db.execute_batch("ROLLBACK;");
  auto on = db.execute_batch("PRAGMA foreign_keys=ON;");
  if (!rebuilt) {
    return std::unexpected(
        fmt::format("Could not migrate nullable task_status: {}", rebuilt.error().message));
  }
  if (!on) {
    return std::unexpected(
        fmt::format("Could not migrate nullable task_status: {}", on.error().message));
  }
  return {};
}

}  // namespace

MsgResult<bool> column_exists(db::Database& db, std::string_view table, std::string_view column) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt) {
    return std::unexpected(fmt::format("Could not prepare pragma query: {}", stmt.error().message));
  }
  const auto query_error = [](const db::SqlError& e) {
    return std::unexpected(fmt::format("Could not query pragma_table_info: {}", e.message));
  };
  if (auto b = stmt->bind_text(1, table); !b) return query_error(b.error());
  if (auto b = stmt->bind_text(2, column); !b) return query_error(b.error());
  auto row = stmt->step();
  if (!row) return query_error(row.error());
  if (!*row) return query_error(db::SqlError{db::SqlErrorKind::kOther, 0, "no row returned"});
  return stmt->column_int64(0) > 0;
}

MsgResult<bool> column_is_not_null(db::Database& db, std::string_view table,
                                   std::string_view column) {
  const auto fail = [](const db::SqlError& e) {
    return std::unexpected(fmt::format("Could not inspect column nullability: {}", e.message));
  };
  auto stmt = db.prepare("SELECT [notnull] FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind_text(1, table); !b) return fail(b.error());
  if (auto b = stmt->bind_text(2, column); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  return stmt->column_int64(0) != 0;
}

MsgResult<void> migrate_lineage_db(db::Database& db) {
  for (const AddColumn& step : kAddColumns) {
    ASSIGN_OR_RETURN(const bool exists, column_exists(db, step.table, step.column));
    if (exists) continue;
    if (auto r = db.execute_batch(step.statement); !r) {
      return std::unexpected(
          fmt::format("Could not add {} column: {}", step.column, r.error().message));
    }
  }
  ASSIGN_OR_RETURN(const bool not_null, column_is_not_null(db, "edge", "task_status"));
  if (not_null) RETURN_IF_ERROR(make_task_status_nullable(db));
  return {};
}

}  // namespace brim
