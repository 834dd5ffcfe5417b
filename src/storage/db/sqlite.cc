/*
 * Wraps the SQLite C API in owning types. Database holds a connection and a lazily built cache of
 * prepared statements keyed by their SQL text, Statement holds one prepared statement and binds,
 * steps and reads columns through it, and Transaction runs BEGIN and ends it with COMMIT or
 * ROLLBACK on the same connection. Every failed call becomes an SqlError, whose kind is chosen in
 * one switch from the primary result code. A Statement keeps a raw pointer to its connection,
 * which it uses for error messages and change counts.
 */
#include "storage/db/sqlite.h"

#include <sqlite3.h>

#include <limits>

namespace brim::db {

// Flags go straight to sqlite3_open_v2 without translation, so the header's constants must equal
// SQLite's; any mismatch stops the build.
static_assert(open_flags::kReadOnly == SQLITE_OPEN_READONLY);
static_assert(open_flags::kReadWrite == SQLITE_OPEN_READWRITE);
static_assert(open_flags::kCreate == SQLITE_OPEN_CREATE);
static_assert(open_flags::kUri == SQLITE_OPEN_URI);
static_assert(open_flags::kNoMutex == SQLITE_OPEN_NOMUTEX);
static_assert(open_flags::kNoFollow == SQLITE_OPEN_NOFOLLOW);

namespace {

// The one place where SQLite's result codes become our kinds.
SqlErrorKind kind_of(int extended_code) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, which is SQLITE_BUSY, so it maps to kBusy.
  switch (extended_code & 0xff) {
    case SQLITE_ERROR:
      return SqlErrorKind::kError;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return SqlErrorKind::kBusy;
    case SQLITE_CONSTRAINT:
      return SqlErrorKind::kConstraint;
    case SQLITE_CANTOPEN:
      return SqlErrorKind::kCantOpen;
    case SQLITE_READONLY:
      return SqlErrorKind::kReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return SqlErrorKind::kCorrupt;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
      return SqlErrorKind::kIo;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return SqlErrorKind::kMisuse;
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
      return SqlErrorKind::kAbort;
    default:
      return SqlErrorKind::kOther;
  }
}

// The error of a failed call: the connection's message when it has one for this code, else
// SQLite's generic text of the code.
SqlError error_from(sqlite3* db, int rc) {
  SqlError e;
  // The connection may still hold the code of an earlier call, or there may be no connection. When
  // its primary code differs from `rc`, the code belongs to some other failure, so `rc` itself is
  // kept.
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
  e.kind = kind_of(e.code);
  // The message test uses the same rule, so the text and the code always describe the same
  // failure.
  e.message =
      db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "INTEGER";
    case ColumnType::kFloat:
      return "REAL";
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kBlob:
      return "BLOB";
    case ColumnType::kNull:
      return "NULL";
  }
  // Reached only for a value outside the enumerators.
  return "NULL";
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this guard, a self-move would finalize the handle and then keep it.
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// This reads the connection's latest code, so it reports the last failure on the connection, which
// need not come from this statement.
SqlError Statement::last_error() const { return error_from(db_, sqlite3_errcode(db_)); }

SqlResult<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_from(db_, rc));
}

SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLite takes lengths as int. Longer text fails with SQLITE_TOOBIG before SQLite is called.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(
        SqlError{SqlErrorKind::kOther, SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  // An empty view may have no data pointer; SQLite would bind NULL for a null pointer.
  const char* data = value.data() ? value.data() : "";
  // With SQLITE_TRANSIENT, SQLite copies the bytes, so the view only has to outlive this call.
  return check_bind(
      sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

SqlResult<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

SqlResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  // An empty optional binds SQL NULL, not an empty string.
  return value ? bind_text(index, *value) : bind_null(index);
}

SqlResult<void> Statement::bind_optional_double(int index, const std::optional<double>& value) {
  return value ? bind_double(index, *value) : bind_null(index);
}

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from(db_, rc));
}

// Steps until SQLITE_DONE and discards any rows. The statement is reset on success and on failure,
// so a cached statement can run again.
SqlResult<std::int64_t> Statement::execute() {
  while (true) {
    auto row = step();
    if (!row) {
      sqlite3_reset(stmt_);
      return std::unexpected(std::move(row).error());
    }
    if (!*row) break;
  }
  // This is the connection's count from sqlite3_changes64. It is read before the reset.
  const std::int64_t changed = sqlite3_changes64(db_);
  sqlite3_reset(stmt_);
  return changed;
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

// A NULL value gives an empty view. The view points into SQLite's buffer and stays valid only
// until the next step, reset or finalize.
std::string_view Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

// ---- Database ----

Database& Database::operator=(Database&& other) noexcept {
  // Closes this object's own connection and cache before taking the other's.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Database::close() {
  // Dropping the cache first finalizes every cached statement while the connection is still open.
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Database::~Database() {
  // close_v2 defers the close until every statement is finalised, so an order mistake in a
  // caller never leaks the connection.
  close();
}

SqlResult<Database> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  // SQLite can hand back a handle even when the open fails. Wrapping it at once makes sure that
  // handle is closed.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    SqlError e = error_from(raw, rc);
    return std::unexpected(std::move(e));
  }
  // Extended codes let error_from and kind_of see the detailed code, such as a busy snapshot, not
  // just the primary one.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

SqlResult<void> Database::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return {};
}

// sqlite3_exec needs text ending in a terminator, hence the copy. It runs each statement in turn
// and stops at the first failure.
SqlResult<void> Database::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  SqlError e;
  e.code = sqlite3_extended_errcode(db_);
  if ((e.code & 0xff) != (rc & 0xff)) e.code = rc;
  e.kind = kind_of(e.code);
  e.message = message ? message : sqlite3_errstr(rc);
  // sqlite3_exec allocates the message, so it is freed here after being copied into the error.
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

SqlResult<CachedStatement> Database::prepare_cached(std::string_view sql) {
  // The same SQL text always returns the same Statement. Two callers holding it at once share its
  // bindings and cursor. std::map entries stay in place when others are added, so earlier
  // CachedStatement pointers remain valid.
  if (!cache_) cache_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
  if (auto it = cache_->find(sql); it != cache_->end()) return CachedStatement(&it->second);
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  auto [it, inserted] = cache_->emplace(std::string(sql), std::move(*stmt));
  return CachedStatement(&it->second);
}

SqlResult<Statement> Database::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(
        SqlError{SqlErrorKind::kOther, SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  sqlite3_stmt* stmt = nullptr;
  // Passing the length lets SQLite read `sql` even though it has no terminator.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_from(db_, rc));
  }
  // SQLite reports success with no statement when the text contains nothing to run.
  if (!stmt) {
    // Only white space or a comment: nothing to run.
    return std::unexpected(SqlError{SqlErrorKind::kMisuse, SQLITE_MISUSE, "empty SQL statement"});
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

// SQLite leaves autocommit mode exactly while an explicit transaction is open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

SqlError Database::last_error() const { return error_from(db_, sqlite3_errcode(db_)); }

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Database& db, Mode mode) {
  // IMMEDIATE takes the write lock at BEGIN, so contention fails here as kBusy and not at the
  // first write.
  auto r = db.execute_batch(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(std::move(r).error());
  return Transaction(&db);
}

SqlResult<void> Transaction::commit() {
  // Clearing `db_` first makes a second commit or rollback do nothing.
  Database* db = std::exchange(db_, nullptr);
  if (!db) return {};
  auto r = db->execute_batch("COMMIT");
  if (!r) {
    // A busy COMMIT leaves the transaction open; end it so the connection is usable again.
    if (db->in_transaction()) (void)db->execute_batch("ROLLBACK");
    return r;
  }
  return {};
}

void Transaction::rollback() {
  Database* db = std::exchange(db_, nullptr);
  // The in_transaction check skips ROLLBACK when SQLite has already ended the transaction itself.
  if (db && db->in_transaction()) (void)db->execute_batch("ROLLBACK");
}

}  // namespace brim::db
