#include "desktop_core/graph/gallery_import.h"

#include <fmt/format.h>

#include <memory>

#include "common/json_writer.h"
#include "common/uuid.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/projects.h"
#include "storage/db/lineage_db.h"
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
// they open their connections under the folder's gate, so each file's write takes it too.
Result<ImportOutcome> import_into_registered_project(const fs::path& folder,
                                                     const ImportBatch& batch) {
  ASSIGN_OR_RETURN(ProjectLock lock, acquire_project_lock(folder, HoldKind::kOwner));
  auto db = open_lineage_db(folder, lock.write_gate());
  if (!db) return std::unexpected(as_local_error(std::move(db).error()));
  // Nobody else writes this project while the owner's hold lasts, so a cache that lives as long
  // as the batch keeps the placement of each new node from reading the whole graph again.
  GraphCache cache;
  return import_batch_files(*db, &cache, batch, lock.write_gate().get());
}

Result<ImportBatchResult> run_registered_batch(DesktopCore& core, ImportProgressSink& progress,
                                               std::string_view batch_id,
                                               std::string_view project_id,
                                               std::span<const std::string> roots,
                                               std::span<const std::string> node_types,
                                               const std::atomic<bool>& cancelled) {
  ASSIGN_OR_RETURN(ImportPreview preview, preview_import(roots, node_types));
  ASSIGN_OR_RETURN(fs::path folder, read_registered_project(fs::path(project_id)));
  const std::string target = folder.native();
  const ImportBatch batch{batch_id, preview.files, cancelled, progress};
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

ImportOutcome import_batch_files(LineageDb& db, GraphCache* cache, const ImportBatch& batch,
                                 LineageWriteGate* file_gate) {
  // Each file is its own commit. Waiting for the disk at every one of them made a batch several
  // times slower than copying the same files, so the batch lets its commits go without that wait
  // (they stay whole; a power loss may drop the last rows, as it may the unflushed copies) and
  // restores the wait afterwards.
  const bool relaxed = db.set_flush_on_commit(false).has_value();
  struct Restore {
    LineageDb& db;
    bool active;
    ~Restore() {
      if (active) (void)db.set_flush_on_commit(true);
    }
  } restore{db, relaxed};
  ImportOutcome outcome;
  const std::uint64_t total = batch.files.size();
  std::uint64_t completed = 0;
  for (const ImportPreviewFile& file : batch.files) {
    if (batch.cancelled.load()) {
      outcome.cancelled = true;
      return outcome;
    }
    auto import_one = [&]() -> Result<AssetNode> {
      return import_local_file(db, cache, file.path, std::nullopt, std::nullopt, std::nullopt,
                               /*in_gallery=*/true);
    };
    Result<AssetNode> node =
        file_gate ? file_gate->with_locked([&](LineageWriteGateState&) { return import_one(); })
                  : import_one();
    if (!node && file_gate && cache) cache->invalidate();
    if (node) {
      outcome.imported_nodes.push_back(std::move(*node));
    } else {
      outcome.failures.push_back(ImportFailure{file.source_path, std::move(node).error().message});
    }
    batch.progress.emit(ImportProgress{std::string(batch.batch_id), ++completed, total,
                                       outcome.imported_nodes.size(), outcome.failures.size(),
                                       batch.cancelled.load(), file.source_path});
  }
  outcome.cancelled = batch.cancelled.load();
  return outcome;
}

Result<ImportOutcome> import_into_active_project(DesktopCore& core, std::string_view project_id,
                                                 const ImportBatch& batch) {
  return with_active_project(core, project_id, Gate::kWrite,
                             [&](ActiveProject& active) -> Result<ImportOutcome> {
                               return import_batch_files(active.db, &active.cache, batch);
                             });
}

Result<ImportBatchResult> run_import_batch(DesktopCore& core, ImportProgressSink& progress,
                                           std::string_view batch_id, std::string_view project_id,
                                           std::span<const std::string> roots,
                                           std::span<const std::string> node_types) {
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
      run_registered_batch(core, progress, batch_id, project_id, roots, node_types, *flag);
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
