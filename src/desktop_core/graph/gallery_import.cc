#include "desktop_core/graph/gallery_import.h"

#include <fmt/format.h>

#include <memory>

#include "common/json_writer.h"
#include "common/uuid.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/projects.h"
#include "storage/db/lineage_db.h"
#include "storage/db/lineage_write.h"
#include "storage/project_lock.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

Result<void> check_batch_id(std::string_view batch_id) {
  if (!parses_as_uuid(batch_id)) {
    return std::unexpected(core_error(codes::kInvalidRequest, "batchId must be a UUID"));
  }
  return {};
}

// Registers the batch, or joins the running batch of the same id and shares its flag.
Result<CancelFlag> register_batch(DesktopCore& core, std::string_view batch_id) {
  return core.import_batches().with_locked([&](ImportBatchMap& batches) -> Result<CancelFlag> {
    std::string id(batch_id);
    if (auto it = batches.find(id); it != batches.end()) return it->second;
    if (batches.size() >= kMaxImportBatches) {
      return std::unexpected(
          core_error(codes::kTooManyImports, "too many import batches are registered"));
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    batches.emplace(std::move(id), flag);
    return flag;
  });
}

// Removes the entry of this id, whoever registered it.
Result<void> unregister_batch(DesktopCore& core, std::string_view batch_id) {
  return core.import_batches().with_locked(
      [&](ImportBatchMap& batches) { batches.erase(std::string(batch_id)); });
}

// A registered project that is not open here: written under an owner's hold of its lock, which
// ends (after the database is closed) on every path. Searches may read the project meanwhile;
// they open their connections under the folder's gate, so each group's commit takes it too.
Result<ImportOutcome> import_into_registered_project(const fs::path& folder,
                                                     const ImportBatch& batch) {
  ASSIGN_OR_RETURN(ProjectLock lock, acquire_project_lock(folder, HoldKind::kOwner));
  auto db = open_lineage_db(folder, lock.write_gate());
  if (!db) return std::unexpected(as_local_error(std::move(db).error()));
  // Nobody else writes this project while the owner's hold lasts, so a cache that lives as long
  // as the batch keeps the placement of each new node from reading the whole graph again.
  GraphCache cache;
  return import_batch_files(*db, cache, batch, lock.write_gate().get());
}

Result<ImportBatchResult> run_registered_batch(DesktopCore& core, ImportProgressSink& progress,
                                               std::string_view batch_id,
                                               std::string_view project_id,
                                               std::span<const std::string> roots,
                                               std::span<const std::string> node_types,
                                               const std::atomic<bool>& cancelled,
                                               const ImportBatchOptions& options) {
  ASSIGN_OR_RETURN(ImportPreview preview, preview_import(roots, node_types));
  ASSIGN_OR_RETURN(fs::path folder, read_registered_project(fs::path(project_id)));
  const std::string target = folder.native();
  const ImportBatch batch{batch_id, preview.files, cancelled, progress, options};
  progress.emit(ImportProgress{std::string(batch_id), 0, preview.files.size(), 0, 0,
                               cancelled.load(), std::nullopt});

  ASSIGN_OR_RETURN(std::optional<Project> active, active_project(core));
  // A project opened or closed after this look-up is caught by the lock each branch takes: the
  // frame's project check, or the ownership lock the open project holds.
  auto outcome = active && active->path == target ? import_into_active_project(core, target, batch)
                                                  : import_into_registered_project(folder, batch);
  if (!outcome) return std::unexpected(std::move(outcome).error());

  if (!outcome->imported_nodes.empty()) {
    std::vector<std::string> ids;
    ids.reserve(outcome->imported_nodes.size());
    for (const AssetNode& node : outcome->imported_nodes) ids.push_back(node.id);
    emit_core_event(core, target, change_kinds::kNodesCreated, std::move(ids));
  }
  return ImportBatchResult{std::string(batch_id), std::move(outcome->imported_nodes),
                           preview.skipped_count, std::move(outcome->failures), outcome->cancelled};
}

void append_count(std::string& out, std::string_view key, std::uint64_t value) {
  fmt::format_to(std::back_inserter(out), ",\"{}\":{}", key, value);
}

}  // namespace

namespace {

// One file of the group being imported: its copy and node, or why it failed.
struct GroupEntry {
  const ImportPreviewFile* file = nullptr;
  std::optional<PreparedImport> prepared;
  std::string failure;
};

// The files copied since the last commit, and what their commit needs.
class ImportGroup {
 public:
  ImportGroup(LineageDb& db, GraphCache& cache, const ImportBatch& batch,
              LineageWriteGate* commit_gate, ImportOutcome& outcome)
      : db_(db), cache_(cache), batch_(batch), commit_gate_(commit_gate), outcome_(outcome) {}

  bool full() const { return entries_.size() >= kImportGroupFiles || bytes_ >= kImportGroupBytes; }

  // Copies the file; false when the batch's options stop it right after the copy.
  bool add(const ImportPreviewFile& file) {
    GroupEntry entry{&file, std::nullopt, {}};
    auto prepared = prepare_file_import(db_, &cache_, file.path, std::nullopt, std::nullopt,
                                        std::nullopt, /*in_gallery=*/true);
    if (prepared) {
      // Placed now, so that the next file of the group is placed after it.
      cache_.node_added(prepared->node);
      const fs::path copy = prepared->copy.file;
      entry.prepared = std::move(*prepared);
      bytes_ += file.bytes;
      entries_.push_back(std::move(entry));
      return !batch_.options.after_copy || batch_.options.after_copy(copy);
    }
    entry.failure = std::move(prepared).error().message;
    entries_.push_back(std::move(entry));
    return true;
  }

  // Flushes every copy, then the assets folder, commits the rows in one transaction, and only
  // then sends each file's event, in file order.
  void commit() {
    std::vector<AssetNode> nodes;
    const fs::path* folder = nullptr;
    bool dropped = false;  // a node placed in the cache is not going to be stored
    for (GroupEntry& entry : entries_) {
      if (!entry.prepared) continue;
      if (auto flushed = flush_asset_copy(entry.prepared->copy); !flushed) {
        fail(entry, std::move(flushed).error());
        dropped = true;
        continue;
      }
      folder = &entry.prepared->copy.folder;
    }
    if (folder) {
      auto stored = flush_assets_dir(*folder);
      if (stored) {
        for (GroupEntry& entry : entries_) {
          if (entry.prepared) nodes.push_back(entry.prepared->node);
        }
        stored = commit_gate_ ? store_under_gate(nodes) : upsert_nodes(db_, nodes);
      }
      if (!stored) {
        for (GroupEntry& entry : entries_) {
          if (entry.prepared) fail(entry, stored.error());
        }
        dropped = true;
      }
    }
    if (dropped) cache_.invalidate();
    for (GroupEntry& entry : entries_) {
      if (entry.prepared) {
        outcome_.imported_nodes.push_back(std::move(entry.prepared->node));
      } else {
        outcome_.failures.push_back(ImportFailure{entry.file->source_path, entry.failure});
      }
      batch_.progress.emit(ImportProgress{
          std::string(batch_.batch_id), outcome_.imported_nodes.size() + outcome_.failures.size(),
          batch_.files.size(), outcome_.imported_nodes.size(), outcome_.failures.size(),
          batch_.cancelled.load(), entry.file->source_path});
    }
    entries_.clear();
    bytes_ = 0;
  }

 private:
  // A file whose copy will not be named by a row: its copy goes, its failure is `message`.
  static void fail(GroupEntry& entry, std::string message) {
    remove_asset_copy(entry.prepared->copy);
    entry.prepared.reset();
    entry.failure = std::move(message);
  }

  MsgResult<void> store_under_gate(const std::vector<AssetNode>& nodes) {
    auto stored =
        commit_gate_->with_locked([&](LineageWriteGateState&) { return upsert_nodes(db_, nodes); });
    if (!stored) return std::unexpected(std::move(stored).error().message);
    return std::move(*stored);
  }

  LineageDb& db_;
  GraphCache& cache_;
  const ImportBatch& batch_;
  LineageWriteGate* commit_gate_;
  ImportOutcome& outcome_;
  std::vector<GroupEntry> entries_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

ImportOutcome import_batch_files(LineageDb& db, GraphCache& cache, const ImportBatch& batch,
                                 LineageWriteGate* commit_gate) {
  // A node's row is committed only once its file's bytes and name are on disk. Flushing and
  // committing file by file made a batch many times slower than copying the same files, so the
  // files go in groups: copy each, flush each, flush the folder once, commit the group's rows in
  // one transaction, then send the group's events.
  ImportOutcome outcome;
  ImportGroup group(db, cache, batch, commit_gate, outcome);
  for (const ImportPreviewFile& file : batch.files) {
    if (batch.cancelled.load()) {
      // The files already copied are stored and reported before the batch stops.
      group.commit();
      outcome.cancelled = true;
      return outcome;
    }
    if (!group.add(file)) {
      // Stopped as by a crash: the group's nodes placed in the cache were never stored.
      cache.invalidate();
      return outcome;
    }
    if (group.full()) group.commit();
  }
  group.commit();
  outcome.cancelled = batch.cancelled.load();
  return outcome;
}

Result<ImportOutcome> import_into_active_project(DesktopCore& core, std::string_view project_id,
                                                 const ImportBatch& batch) {
  return with_active_project(core, project_id, Gate::kWrite,
                             [&](ActiveProject& active) -> Result<ImportOutcome> {
                               return import_batch_files(active.db, active.cache, batch);
                             });
}

Result<ImportBatchResult> run_import_batch(DesktopCore& core, ImportProgressSink& progress,
                                           std::string_view batch_id, std::string_view project_id,
                                           std::span<const std::string> roots,
                                           std::span<const std::string> node_types,
                                           const ImportBatchOptions& options) {
  RETURN_IF_ERROR(check_batch_id(batch_id));
  ASSIGN_OR_RETURN(CancelFlag flag, register_batch(core, batch_id));
  // Unregistered after success, after every failure and when the batch throws; nodes already
  // imported stay either way.
  struct Unregister {
    DesktopCore& core;
    std::string_view batch_id;
    bool done = false;
    ~Unregister() {
      if (!done) (void)unregister_batch(core, batch_id);
    }
  } unregister{core, batch_id};
  auto result =
      run_registered_batch(core, progress, batch_id, project_id, roots, node_types, *flag, options);
  unregister.done = true;
  RETURN_IF_ERROR(unregister_batch(core, batch_id));
  return result;
}

Result<bool> cancel_import_batch(DesktopCore& core, std::string_view batch_id) {
  RETURN_IF_ERROR(check_batch_id(batch_id));
  return core.import_batches().with_locked([&](ImportBatchMap& batches) {
    auto it = batches.find(std::string(batch_id));
    if (it == batches.end()) return false;
    it->second->store(true);
    return true;
  });
}

// ---- JSON forms ----

std::string import_preview_json(const ImportPreview& preview) {
  std::string out = fmt::format("{{\"acceptedCount\":{}", preview.accepted_count);
  append_count(out, "skippedCount", preview.skipped_count);
  append_count(out, "totalBytes", preview.total_bytes);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < preview.files.size(); ++i) {
    const ImportPreviewFile& file = preview.files[i];
    if (i > 0) out.push_back(',');
    out += "{\"sourcePath\":";
    json::append_quoted(out, file.source_path);
    out += ",\"nodeType\":";
    json::append_quoted(out, file.node_type);
    append_count(out, "bytes", file.bytes);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string import_progress_json(const ImportProgress& progress) {
  std::string out = "{\"batchId\":";
  json::append_quoted(out, progress.batch_id);
  append_count(out, "completed", progress.completed);
  append_count(out, "total", progress.total);
  append_count(out, "imported", progress.imported);
  append_count(out, "failed", progress.failed);
  out += progress.cancelled ? ",\"cancelled\":true" : ",\"cancelled\":false";
  if (progress.current_path) {
    out += ",\"currentPath\":";
    json::append_quoted(out, *progress.current_path);
  }
  out.push_back('}');
  return out;
}

std::string import_batch_result_json(const ImportBatchResult& result) {
  std::string out = "{\"batchId\":";
  json::append_quoted(out, result.batch_id);
  out += ",\"importedNodes\":[";
  for (std::size_t i = 0; i < result.imported_nodes.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_frontend_json(out, result.imported_nodes[i]);
  }
  out.push_back(']');
  append_count(out, "skippedCount", result.skipped_count);
  out += ",\"failures\":[";
  for (std::size_t i = 0; i < result.failures.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"sourcePath\":";
    json::append_quoted(out, result.failures[i].source_path);
    out += ",\"message\":";
    json::append_quoted(out, result.failures[i].message);
    out.push_back('}');
  }
  out += result.cancelled ? "],\"cancelled\":true}" : "],\"cancelled\":false}";
  return out;
}

}  // namespace brim
