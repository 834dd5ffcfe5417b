// Gallery import: expanding a selection of files and folders into the files that would be
// imported (the preview), importing them into a registered project as Gallery nodes in a batch
// that can be cancelled, and the progress events of a batch.
//
// Threads: previews and batches run on workers of the blocking pool, several at once;
// `cancel_import_batch` runs on the user-interface thread. The only state a batch shares with a
// cancellation is its cancel flag, found through the core's import-batch registry.
//
// Locks: the import-batch lock is held alone and only to register, unregister or cancel a batch.
// A batch into the open project holds the core state lock and then the project's lineage write
// gate for its whole loop, progress events included. A batch into any other registered project
// holds that project's ownership lock for its whole loop instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "desktop_core/graph/core.h"
#include "storage/db/graph_records.h"

namespace brim {

inline constexpr std::string_view kImportProgressEvent = "gallery-import-progress";
// How many batches may be registered at once.
inline constexpr std::size_t kMaxImportBatches = 32;

// A file the preview accepted.
struct ImportPreviewFile {
  std::string source_path;  // the canonical path as text; bytes that are not UTF-8 as U+FFFD
  std::string node_type;    // "image", "video", "audio" or "model3d"
  std::uint64_t bytes = 0;
  std::filesystem::path path;  // the canonical path itself, which the batch imports from

  friend bool operator==(const ImportPreviewFile&, const ImportPreviewFile&) = default;
};

struct ImportPreview {
  std::uint64_t accepted_count = 0;
  std::uint64_t skipped_count = 0;       // paths met during the expansion that were not accepted
  std::uint64_t total_bytes = 0;         // saturates instead of wrapping
  std::vector<ImportPreviewFile> files;  // in acceptance order

  friend bool operator==(const ImportPreview&, const ImportPreview&) = default;
};

struct ImportFailure {
  std::string source_path;
  std::string message;  // the file import's error message; its code is not kept

  friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};

// The payload of "gallery-import-progress": sent once before the first file and once after each.
struct ImportProgress {
  std::string batch_id;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint64_t imported = 0;
  std::uint64_t failed = 0;
  bool cancelled = false;                   // the cancel flag when the event was built
  std::optional<std::string> current_path;  // absent in the first event

  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

struct ImportBatchResult {
  std::string batch_id;
  std::vector<AssetNode> imported_nodes;  // in import order
  std::uint64_t skipped_count = 0;        // the preview's
  std::vector<ImportFailure> failures;    // in import order
  bool cancelled = false;                 // the cancel flag when the loop ended

  friend bool operator==(const ImportBatchResult&, const ImportBatchResult&) = default;
};

// What the import loop hands back.
struct ImportOutcome {
  std::vector<AssetNode> imported_nodes;
  std::vector<ImportFailure> failures;
  bool cancelled = false;
};

// The compact JSON text of each record, keys in field order.
std::string import_preview_json(const ImportPreview& preview);
std::string import_progress_json(const ImportProgress& progress);
std::string import_batch_result_json(const ImportBatchResult& result);

// Where a batch sends its "gallery-import-progress" events: straight to the front-end, not
// through the core's change notices.
//
// `emit` is called on the batch's worker thread, and for a batch into the open project while the
// core state lock is held. It must therefore hand the event over (post it) and return at once:
// it may never wait for the user-interface thread, which could itself be waiting for that lock.
// A failure to deliver is the sink's own affair and does not affect the batch.
class ImportProgressSink {
 public:
  virtual ~ImportProgressSink() = default;
  virtual void emit(const ImportProgress& progress) = 0;
};

// Expands the selection into the files that would be imported, in path order, and changes
// nothing. Folders are walked without following links, to any depth.
Result<ImportPreview> preview_import(std::span<const std::string> roots,
                                     std::span<const std::string> node_types);

// A batch's files are stored in groups (see `import_batch_files`); a group ends after this many
// files or once its files hold this many bytes.
inline constexpr std::size_t kImportGroupFiles = 64;
inline constexpr std::uint64_t kImportGroupBytes = std::uint64_t{256} << 20;

// What a batch can be given besides its files; the defaults are the program's.
struct ImportBatchOptions {
  // Called with each copy after it is made and before it is flushed to disk. Answering false
  // stops the batch right there, as a crash would: nothing more is flushed, committed or sent.
  std::function<bool(const std::filesystem::path& copy)> after_copy;
};

// Imports the files that `preview_import` accepts into the registered project `project_id` (the
// open one or any other), each as a Gallery node, and emits "nodes-created" once for all of them
// at the end. A file that fails to import is listed in `failures`; the batch goes on.
Result<ImportBatchResult> run_import_batch(DesktopCore& core, ImportProgressSink& progress,
                                           std::string_view batch_id, std::string_view project_id,
                                           std::span<const std::string> roots,
                                           std::span<const std::string> node_types,
                                           const ImportBatchOptions& options = {});

// Asks the running batch registered under exactly this id to stop before its next file. Answers
// whether such a batch was registered.
Result<bool> cancel_import_batch(DesktopCore& core, std::string_view batch_id);

// ---- The import loop, for the two places a batch imports into ----

struct ImportBatch {
  std::string_view batch_id;
  std::span<const ImportPreviewFile> files;
  const std::atomic<bool>& cancelled;
  ImportProgressSink& progress;
  const ImportBatchOptions& options;
};

// Imports the files into the project of `db`, under whatever locks the caller holds, in groups:
// a group's files are copied, each copy is flushed to disk, then the assets folder, and then the
// group's rows are committed in one transaction, so that no committed row names a file that is
// not whole. A group ends after `kImportGroupFiles` files or `kImportGroupBytes` bytes, at the
// end and at a cancellation. Each file's progress event is sent after the commit that holds its
// row (or after its failure), in file order. The cancel flag is read before each file: once it
// is set, the files already copied are committed and reported, and the batch stops. A failed
// commit makes its group's files failures and removes their copies. `cache` is the graph cache
// kept in step with `db`. With `commit_gate`, each group's commit is made under it and nothing
// is held in between.
ImportOutcome import_batch_files(LineageDb& db, GraphCache& cache, const ImportBatch& batch,
                                 LineageWriteGate* commit_gate = nullptr);

// The loop inside the common frame of a graph write on the open project, which must be
// `project_id`.
Result<ImportOutcome> import_into_active_project(DesktopCore& core, std::string_view project_id,
                                                 const ImportBatch& batch);

}  // namespace brim
