// The column checks and the migrations that bring an older `lineage.db` up to the current schema.
// Run by `open_lineage_db` after the schema batch, on the connection it opened.
#pragma once

#include <string_view>

#include "common/error.h"
#include "storage/db/sqlite.h"

namespace brim {

// True when `table` has a column named `column`.
MsgResult<bool> column_exists(db::Database& db, std::string_view table, std::string_view column);
// True when `table` has a column named `column` declared NOT NULL; false when it has none.
MsgResult<bool> column_is_not_null(db::Database& db, std::string_view table,
                                   std::string_view column);

// Adds the missing columns one by one (each commits on its own), then rebuilds `edge` when its
// `task_status` is declared NOT NULL (one transaction, rolled back on failure). Stops at the
// first failure; the next open continues from there.
MsgResult<void> migrate_lineage_db(db::Database& db);

}  // namespace brim
