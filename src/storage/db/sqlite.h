// The one wrapper of the SQLite C library: a connection (`Database`), a prepared statement
// (`Statement`) and a transaction that rolls back unless committed (`Transaction`).
//
// Only sqlite.cc includes sqlite3.h. Every failure comes back as a `SqlError` whose `message` is
// SQLite's own text for the connection ("UNIQUE constraint failed: node.id", "database is
// locked"); `kind` is the primary result code mapped once, in sqlite.cc, so that callers can
// choose what to do next without knowing SQLite's numbers. Values always go in as bound
// parameters; SQL text is never built from values.
//
// Threading: a Database and its Statements are used by one thread at a time. The connection is
// opened without a mutex of its own (SQLITE_OPEN_NOMUTEX), so the caller must keep to that.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace brim::db {

// SQLite's primary result codes, named by what a caller does with them.
enum class SqlErrorKind {
  kError,       // SQLITE_ERROR: bad SQL, missing table, malformed JSON in a JSON function...
  kBusy,        // SQLITE_BUSY / SQLITE_LOCKED: another connection holds the lock
  kConstraint,  // SQLITE_CONSTRAINT: primary key, NOT NULL, CHECK, foreign key
  kCantOpen,    // SQLITE_CANTOPEN: the file cannot be opened (also a refused link)
  kReadOnly,    // SQLITE_READONLY
  kCorrupt,     // SQLITE_CORRUPT / SQLITE_NOTADB
  kIo,          // SQLITE_IOERR / SQLITE_FULL / SQLITE_PERM / SQLITE_NOLFS
  kMisuse,      // SQLITE_MISUSE / SQLITE_RANGE: a programming fault in the caller
  kAbort,       // SQLITE_ABORT / SQLITE_INTERRUPT
  kOther,
};

struct SqlError {
  SqlErrorKind kind = SqlErrorKind::kOther;
  int code = 0;  // the extended result code, for diagnostics
  std::string message;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// The open flags this program uses, with SQLite's values (checked against sqlite3.h in
// sqlite.cc).
namespace open_flags {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kNoMutex = 0x00008000;
inline constexpr int kNoFollow = 0x01000000;
}  // namespace open_flags

// The storage class of a column value in the current row.
enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };
std::string_view column_type_name(ColumnType type);  // "INTEGER", "REAL", "TEXT", "BLOB", "NULL"

class Database;

// A prepared statement. Parameters are numbered from 1, columns from 0. Text handed to
// `bind_text` is copied by SQLite, so the caller's buffer may go away at once.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_double(int index, double value);
  SqlResult<void> bind_int64(int index, std::int64_t value);
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  SqlResult<void> bind_optional_double(int index, const std::optional<double>& value);

  // Steps once: true when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Steps until done and answers the number of rows the statement changed.
  SqlResult<std::int64_t> execute();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  int column_count() const;
  ColumnType column_type(int column) const;
  std::string_view column_name(int column) const;
  // The text of a TEXT column, valid until the next step, reset or column call on it.
  std::string_view column_text(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;

  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqlError last_error() const;
  SqlResult<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection, closed when dropped.
// A statement from the connection's cache of prepared statements. It is ready to bind when
// handed out, and it is reset (bindings cleared) when this handle goes, so it never holds a read
// transaction open between uses.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* stmt) : stmt_(stmt) {}
  CachedStatement(CachedStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (stmt_) {
      stmt_->reset();
      stmt_->clear_bindings();
    }
  }
  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  Statement* stmt_;
};

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path` with exactly `flags` (open_flags::...) and the default VFS.
  static SqlResult<Database> open(const std::filesystem::path& path, int flags);

  SqlResult<void> set_busy_timeout(int milliseconds);
  // Runs a batch of statements separated by semicolons (no parameters); stops at the first
  // failure, leaving whatever the statements before it did.
  SqlResult<void> execute_batch(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  // The same, kept prepared for the life of the connection: for SQL that runs often. Use one
  // handle of a given SQL at a time.
  SqlResult<CachedStatement> prepare_cached(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  // The connection's current error, as a SqlError.
  SqlError last_error() const;

  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  // Statements go before the connection does.
  std::unique_ptr<std::map<std::string, Statement, std::less<>>> cache_;
};

// An explicit transaction. Dropping it without `commit` runs ROLLBACK (a failure of that
// rollback is ignored, as when the connection already left the transaction).
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };

  // "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
  static SqlResult<Transaction> begin(Database& db, Mode mode);

  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // "COMMIT". When it fails and the connection is still inside the transaction, ROLLBACK runs
  // before the error is returned. Either way the transaction is over.
  SqlResult<void> commit();
  // "ROLLBACK", ignoring its failure. Safe to call twice.
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace brim::db
