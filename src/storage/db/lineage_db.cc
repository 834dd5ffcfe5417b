#include "storage/db/lineage_db.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/file_info.h"
#include "storage/db/schema.h"
#include "storage/migrations/migrations.h"
#include "storage/project.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = db::open_flags::kReadWrite | db::open_flags::kCreate |
                           db::open_flags::kUri | db::open_flags::kNoMutex |
                           db::open_flags::kNoFollow;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kDatabaseLabel = "lineage database";

}  // namespace

std::shared_ptr<LineageWriteGate> make_lineage_write_gate() {
  return std::make_shared<LineageWriteGate>();
}

MsgResult<LineageDb> LineageDb::open_duplicate() const {
  return open_lineage_db(project_dir_, write_gate_);
}

MsgResult<std::int64_t> LineageDb::data_version() {
  auto stmt = db_.prepare_cached("PRAGMA data_version");
  if (!stmt) {
    return std::unexpected(fmt::format("Could not read data_version: {}", stmt.error().message));
  }
  auto row = (*stmt)->step();
  if (!row || !*row) {
    return std::unexpected(fmt::format("Could not read data_version: {}",
                                       row ? "no row returned" : row.error().message));
  }
  return (*stmt)->column_int64(0);
}

namespace {

// Whether the database holds exactly the current tables and index, so that the schema batch and
// the migrations would change nothing. Any doubt (a failed read included) answers false.
bool schema_is_current(db::Database& db) {
  auto stmt = db.prepare(schema::kCurrentSchemaQuery);
  if (!stmt) return false;
  for (const std::string_view expected : schema::kCurrentSchema) {
    auto row = stmt->step();
    if (!row || !*row || stmt->column_type(1) != db::ColumnType::kText ||
        stmt->column_text(1) != expected) {
      return false;
    }
  }
  auto end = stmt->step();
  return end && !*end;
}

// The pragmas, the schema and the migrations of a newly opened connection.
MsgResult<void> prepare_connection(db::Database& db) {
  if (auto r = db.set_busy_timeout(kBusyTimeoutMs); !r) {
    return std::unexpected(
        fmt::format("Could not configure SQLite busy timeout: {}", r.error().message));
  }
  if (auto r = db.execute_batch(schema::kPragmaBatch); !r) {
    return std::unexpected(fmt::format("Could not set SQLite pragmas: {}", r.error().message));
  }
  // Every open of an existing project (each Gallery search opens every project) would otherwise
  // compile and run the schema batch and read the columns of both tables.
  if (schema_is_current(db)) return {};
  if (auto r = db.execute_batch(schema::kSchemaBatch); !r) {
    return std::unexpected(fmt::format("Could not run schema migration: {}", r.error().message));
  }
  return migrate_lineage_db(db);
}

}  // namespace

MsgResult<LineageDb> open_lineage_db(const fs::path& project_dir,
                                     std::shared_ptr<LineageWriteGate> gate) {
  std::error_code ec;
  fs::create_directories(project_dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Could not create project directory: {}", os_error_text(ec.value())));
  }
  auto canonical = platform::canonical_path(project_dir);
  if (!canonical) {
    return std::unexpected(
        fmt::format("Could not resolve project directory: {}", os_error_text(canonical.error())));
  }
  const fs::path db_path = *canonical / kLineageDbFileName;
  RETURN_IF_ERROR(inspect_project_file(db_path, kDatabaseLabel));

  auto db = db::Database::open(db_path, kOpenFlags);
  if (!db) {
    return std::unexpected(fmt::format("Could not open SQLite database: {}", db.error().message));
  }
  // From here on a failure drops `db`, which closes the connection.
  if (gate) {
    auto prepared =
        gate->with_locked([&](LineageWriteGateState&) { return prepare_connection(*db); });
    // The gate's own failures come as a CoreError, the connection's as a message.
    if (!prepared) return std::unexpected(std::move(prepared).error().message);
    RETURN_IF_ERROR(std::move(*prepared));
  } else {
    RETURN_IF_ERROR(prepare_connection(*db));
  }
  LineageDb opened(project_dir, std::move(*db));
  opened.attach_write_gate(std::move(gate));
  return opened;
}

MsgResult<LineageDb> open_existing_lineage_db(const fs::path& project_dir,
                                              std::shared_ptr<LineageWriteGate> gate) {
  auto canonical = platform::canonical_path(project_dir);
  if (!canonical) {
    return std::unexpected(
        fmt::format("Could not resolve project directory: {}", os_error_text(canonical.error())));
  }
  const fs::path db_path = *canonical / kLineageDbFileName;
  RETURN_IF_ERROR(inspect_project_file(db_path, kDatabaseLabel));
  auto target = platform::inspect_target(db_path);
  if (!target || *target != platform::EntryKind::kRegular) {
    return std::unexpected(std::string("Lineage database does not exist."));
  }
  return open_lineage_db(*canonical, std::move(gate));
}

}  // namespace brim
