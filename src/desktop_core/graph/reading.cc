/*
 * Read-side operations on the active project: loading its graph, resolving asset paths and
 * exporting nodes as files into a folder. Each entry runs inside with_active_project under the
 * read gate. export_nodes_to_folder lists the destination once into a set of taken names, then for
 * each item picks a name with unique_export_name and creates the file exclusively through
 * create_unique, moving to the next numbered name whenever the file system answers EEXIST. Text
 * items become .txt files of their content, other items are copied from their asset file; blank
 * text, a missing file path or a missing asset count as skipped.
 */
#include "desktop_core/graph/reading.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <unordered_map>

#include "common/utf8.h"
#include "platform/file_info.h"
#include "platform/folders.h"
#include "storage/assets.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

// The position of each field is the index read_export_item's callback receives: 0 id, 1 type, 2
// title, 3 filePath, 4 content.
constexpr std::array<json::FieldSpec, 5> kExportItemFields = {{
    {"id", json::Presence::kRequired},
    {"type", json::Presence::kRequired},
    {"title", json::Presence::kRequired},
    {"filePath", json::Presence::kOptional},
    {"content", json::Presence::kOptional},
}};

std::optional<std::string_view> checked_id(std::string_view project_id) {
  // An empty project id is passed on as nullopt rather than as an empty string.
  if (project_id.empty()) return std::nullopt;
  return project_id;
}

CoreError export_failed(int err) {
  return core_error_formatted(codes::kExportFailed, os_error_text(err));
}

// Writes a new file, never over an existing one. EEXIST tells the caller to pick another name.
std::expected<void, int> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL turns an existing name into EEXIST instead of overwriting it; O_NOFOLLOW refuses a
  // symlink in the final place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  platform::UniqueFd owned(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; a write of 0 bytes counts as EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // The descriptor is closed before the partial file is unlinked, so a failure leaves no
      // half-written file.
      owned.reset();
      ::unlink(path.c_str());
      return std::unexpected(err);
    }
    // Short writes are normal; the loop resumes after the bytes already written.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Picks names until one is created. `create` answers EEXIST when the name exists on disk though
// the listing did not show it (another letter case on a case-insensitive file system, or a file
// that appeared since).
template <class Create>
Result<void> create_unique(std::unordered_set<std::string>& taken, const fs::path& destination,
                           std::string_view stem, std::string_view extension, Create&& create) {
  while (true) {
    // unique_export_name records each name it answers, so a name refused with EEXIST stays taken
    // and the next turn yields the next suffix.
    const std::string name = unique_export_name(taken, stem, extension);
    auto made = create(destination / name);
    if (made) return {};
    // Only EEXIST retries; any other error ends the export as kExportFailed.
    if (made.error() != EEXIST) return std::unexpected(export_failed(made.error()));
  }
}

}  // namespace

json::JResult<ExportItem> read_export_item(json::Reader& reader) {
  ExportItem item;
  auto read = reader.read_record(
      {"struct ExportItem", kExportItemFields},
      [&](std::size_t index, json::Reader& r) -> json::JResult<void> {
        // Indices 0 to 2 are required strings; 3 and 4 may be absent or null.
        if (index <= 2) {
          auto s = r.read_string();
          if (!s) return std::unexpected(s.error());
          (index == 0 ? item.id : index == 1 ? item.type : item.title) = std::move(*s);
          return {};
        }
        auto s = r.read_optional_string();
        if (!s) return std::unexpected(s.error());
        (index == 3 ? item.file_path : item.content) = std::move(*s);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return item;
}

nlohmann::ordered_json export_result_to_json(const ExportResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["exported"] = result.exported;
  j["skipped"] = result.skipped;
  return j;
}

std::string unique_export_name(std::unordered_set<std::string>& taken, std::string_view stem,
                               std::string_view extension) {
  // The plain name comes first; while it is taken, " 2", " 3" and so on are tried, with
  // fit_file_name shortening the stem to leave room for the suffix, the dot and the extension.
  std::string name = asset_file_name(stem, extension);
  for (unsigned n = 2; taken.contains(name); ++n) {
    const std::string suffix = fmt::format(" {}", n);
    name = asset_file_name(fit_file_name(stem, suffix.size() + extension.size() + 1) + suffix,
                           extension);
  }
  // The chosen name is recorded so later items in the same export avoid it.
  taken.insert(name);
  return name;
}

Result<ProjectGraph> read_project_graph(DesktopCore& core, std::string_view project_id) {
  return with_active_project(core, checked_id(project_id), Gate::kRead,
                             [&](ActiveProject& active) -> Result<ProjectGraph> {
                               auto graph = load_graph(active.db);
                               if (!graph)
                                 return std::unexpected(as_local_error(std::move(graph).error()));
                               return std::move(*graph);
                             });
}

Result<std::string> resolve_active_asset(DesktopCore& core, std::string_view relative_path) {
  return with_active_project(
      core, std::nullopt, Gate::kRead, [&](ActiveProject& active) -> Result<std::string> {
        // The path is resolved against the active project; no project id is checked.
        auto resolved = resolve_project_asset(fs::path(active.project.path), relative_path);
        if (!resolved) return std::unexpected(as_local_error(std::move(resolved).error()));
        if (!*resolved) {
          return std::unexpected(core_error_formatted(
              codes::kAssetMissing, fmt::format("asset file does not exist: {}", relative_path)));
        }
        return platform::display_path(**resolved);
      });
}

Result<ExportResult> export_nodes_to_folder(const Project& project, const fs::path& destination,
                                            std::span<const ExportItem> items) {
  // The destination is created first, so a missing folder is not an error.
  if (auto made = platform::create_dirs(destination); !made) {
    return std::unexpected(core_error_formatted(
        codes::kExportFailed,
        fmt::format("could not create destination: {}", os_error_text(made.error()))));
  }
  std::unordered_set<std::string> taken;
  // If the listing cannot be opened, the set starts empty and collisions are still caught by
  // EEXIST at creation.
  if (DIR* dir = ::opendir(destination.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // Names that are not valid UTF-8 are left out of the set; such files are still protected by
      // O_EXCL.
      if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
      taken.emplace(name);
    }
    ::closedir(dir);
  }
  ExportResult result;
  const fs::path project_folder(project.path);
  for (const auto& item : items) {
    const std::string stem = asset_file_stem(item.title);
    if (item.type == "text") {
      const std::string text = item.content.value_or("");
      // Text that is empty or blank is skipped, never written as an empty file.
      if (is_blank_text(text)) {
        ++result.skipped;
        continue;
      }
      // A failure stops the whole export; files already written for earlier items stay.
      RETURN_IF_ERROR(create_unique(taken, destination, stem, "txt", [&](const fs::path& path) {
        return write_new_file(path, text);
      }));
      ++result.exported;
      continue;
    }
    if (!item.file_path) {
      ++result.skipped;
      continue;
    }
    // A resolution error aborts the export, while an asset file that no longer exists only counts
    // as skipped.
    auto resolved = resolve_project_asset(project_folder, *item.file_path);
    if (!resolved) return std::unexpected(as_local_error(std::move(resolved).error()));
    if (!*resolved) {
      ++result.skipped;
      continue;
    }
    // The asset's own extension is used when it reads as UTF-8, otherwise "bin"; both pass through
    // normalize_extension.
    std::string extension = "bin";
    if (auto ext = file_name_extension(**resolved); ext && is_valid_utf8(*ext)) {
      extension = normalize_extension(*ext);
    } else {
      extension = normalize_extension(extension);
    }
    const fs::path source = **resolved;
    RETURN_IF_ERROR(create_unique(taken, destination, stem, extension, [&](const fs::path& path) {
      return copy_to_new_file(source, path);
    }));
    ++result.exported;
  }
  return result;
}

Result<ExportResult> export_items_to_folder(DesktopCore& core, std::string_view dest_dir,
                                            std::span<const ExportItem> items) {
  // A relative folder (the empty one included) would land in the process's working folder,
  // which the user never chose.
  if (!fs::path(dest_dir).is_absolute()) {
    return std::unexpected(
        core_error(codes::kExportFailed, "destination must be an absolute path"));
  }
  // The destination check comes first, so a relative folder fails without locking the project.
  return with_active_project(
      core, std::nullopt, Gate::kRead, [&](ActiveProject& active) -> Result<ExportResult> {
        return export_nodes_to_folder(active.project, fs::path(dest_dir), items);
      });
}

Result<nlohmann::ordered_json> export_project_nodes(DesktopCore& core, std::string_view project_id,
                                                    std::span<const std::string> node_ids) {
  return with_active_project(
      core, checked_id(project_id), Gate::kRead,
      [&](ActiveProject& active) -> Result<nlohmann::ordered_json> {
        auto graph = load_graph(active.db);
        if (!graph) return std::unexpected(as_local_error(std::move(graph).error()));
        std::vector<const AssetNode*> chosen;
        // An empty id list exports every node; one unknown id fails the request before any file is
        // written.
        if (node_ids.empty()) {
          for (const auto& node : graph->nodes) chosen.push_back(&node);
        } else {
          std::unordered_map<std::string_view, const AssetNode*> by_id;
          for (const auto& node : graph->nodes) by_id.emplace(node.id, &node);
          for (const auto& id : node_ids) {
            auto it = by_id.find(id);
            if (it == by_id.end()) {
              return std::unexpected(core_error_formatted(
                  codes::kNodeNotFound, fmt::format("unknown export node id: {}", id)));
            }
            chosen.push_back(it->second);
          }
        }
        std::vector<ExportItem> items;
        items.reserve(chosen.size());
        for (const AssetNode* node : chosen) {
          // A node without a title is exported under its id.
          items.push_back(ExportItem{node->id, node->type, node->title.value_or(node->id),
                                     node->file_path, node->content});
        }
        // Project exports always go into the project's own exports folder.
        const fs::path destination = fs::path(active.project.path) / "exports";
        ASSIGN_OR_RETURN(ExportResult result,
                         export_nodes_to_folder(active.project, destination, items));
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["directory"] = platform::display_path(destination);
        j["exported"] = result.exported;
        j["skipped"] = result.skipped;
        return j;
      });
}

}  // namespace brim
