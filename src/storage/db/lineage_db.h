// An open lineage database of one project.
//
// `LineageDb` is one SQLite connection to `<project>/lineage.db` together with the folder path
// exactly as the opener passed it. It owns the connection; dropping it closes the connection.
// It is used by one thread at a time (the connection has no mutex of its own): the active
// project's under the core state lock, every generation job and Gallery operation its own.
//
// A connection opened under a hold of the project lock table carries the folder's write gate
// (storage/db/write_gate.h); every duplicate made with `open_duplicate` shares it. Lock order:
// core state lock, then the write gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "storage/db/sqlite.h"
#include "storage/db/write_gate.h"

namespace brim {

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

 private:
  friend MsgResult<LineageDb> open_lineage_db(const std::filesystem::path& project_dir,
                                              std::shared_ptr<LineageWriteGate> gate);
  LineageDb(std::filesystem::path project_dir, db::Database db)
      : project_dir_(std::move(project_dir)), db_(std::move(db)) {}

  std::filesystem::path project_dir_;
  db::Database db_;
  std::shared_ptr<LineageWriteGate> write_gate_;
};

inline constexpr std::string_view kLineageDbFileName = "lineage.db";

// Opens (creating the folder, the file and the schema when missing) and migrates the project's
// lineage database. With a gate, the schema and migration steps run under it (two connections of
// this process never migrate one file at once: a migration checks a column, then alters it,
// outside a transaction), and the connection carries it. Failures are English messages.
MsgResult<LineageDb> open_lineage_db(const std::filesystem::path& project_dir,
                                     std::shared_ptr<LineageWriteGate> gate = nullptr);

// As open_lineage_db for the canonical folder, but creates nothing: a missing folder or a
// missing lineage.db is a failure.
MsgResult<LineageDb> open_existing_lineage_db(const std::filesystem::path& project_dir,
                                              std::shared_ptr<LineageWriteGate> gate = nullptr);

}  // namespace brim
