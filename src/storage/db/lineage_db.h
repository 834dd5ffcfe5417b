// An open lineage database of one project and the project's lineage write gate.
//
// `LineageDb` is one SQLite connection to `<project>/lineage.db` together with the folder path
// exactly as the opener passed it. It owns the connection; dropping it closes the connection.
// It is used by one thread at a time (the connection has no mutex of its own): the active
// project's under the core state lock, every generation job and Gallery operation its own.
//
// The write gate (`LineageWriteGate`) serialises the writes of this process to one project's
// file. `open_lineage_db` makes none; the opener of the active project makes one with
// `make_lineage_write_gate` and attaches it, and every duplicate made with `open_duplicate`
// (the generation observer's connections) shares it. Lock order: core state lock, then the
// write gate. A holder that fails abnormally poisons the gate (brim::Guarded), and every later
// taker gets `core_unavailable` "desktop core state lock is poisoned".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "common/guarded.h"
#include "storage/db/sqlite.h"

namespace brim {

// The gate guards no data of its own; it orders writers.
struct LineageWriteGateState {};
using LineageWriteGate = Guarded<LineageWriteGateState>;

std::shared_ptr<LineageWriteGate> make_lineage_write_gate();

class LineageDb {
 public:
  LineageDb(LineageDb&&) noexcept = default;
  LineageDb& operator=(LineageDb&&) noexcept = default;
  LineageDb(const LineageDb&) = delete;
  LineageDb& operator=(const LineageDb&) = delete;

  // The project folder exactly as it was passed to the open.
  const std::filesystem::path& project_dir() const { return project_dir_; }
  db::Database& database() { return db_; }

  // The project's write gate, or null when none was attached.
  const std::shared_ptr<LineageWriteGate>& write_gate() const { return write_gate_; }
  void attach_write_gate(std::shared_ptr<LineageWriteGate> gate) { write_gate_ = std::move(gate); }

  // A new connection to the same project (open_lineage_db of the same folder) that shares this
  // one's write gate. For the generation observer's jobs.
  MsgResult<LineageDb> open_duplicate() const;

  // PRAGMA data_version: changes whenever another connection commits to the file (never for
  // this connection's own commits), so a cache of the graph can tell that it went stale.
  MsgResult<std::int64_t> data_version();

  // Whether each commit waits until the write-ahead log is on disk (the default) or leaves that
  // to the next checkpoint. Either way a commit is all or nothing and the file stays consistent;
  // without the wait a power loss may drop the last commits.
  MsgResult<void> set_flush_on_commit(bool flush);

 private:
  friend MsgResult<LineageDb> open_lineage_db(const std::filesystem::path& project_dir);
  LineageDb(std::filesystem::path project_dir, db::Database db)
      : project_dir_(std::move(project_dir)), db_(std::move(db)) {}

  std::filesystem::path project_dir_;
  db::Database db_;
  std::shared_ptr<LineageWriteGate> write_gate_;
};

inline constexpr std::string_view kLineageDbFileName = "lineage.db";

// Opens (creating the folder, the file and the schema when missing) and migrates the project's
// lineage database. Failures are English messages.
MsgResult<LineageDb> open_lineage_db(const std::filesystem::path& project_dir);

// As open_lineage_db for the canonical folder, but creates nothing: a missing folder or a
// missing lineage.db is a failure.
MsgResult<LineageDb> open_existing_lineage_db(const std::filesystem::path& project_dir);

}  // namespace brim
