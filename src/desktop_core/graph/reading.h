// Reading the open project: its graph, its asset files, and exports of its nodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "desktop_core/graph/core.h"

namespace brim {

// One node to export, as the front-end describes it.
struct ExportItem {
  std::string id;
  std::string type;
  std::string title;
  std::optional<std::string> file_path;
  std::optional<std::string> content;
};

json::JResult<ExportItem> read_export_item(json::Reader& reader);

struct ExportResult {
  std::uint64_t exported = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

nlohmann::ordered_json export_result_to_json(const ExportResult& result);

// The whole graph of the open project. An empty projectId skips the project check.
Result<ProjectGraph> read_project_graph(DesktopCore& core, std::string_view project_id);

// The absolute path of an existing asset file of the open project.
Result<std::string> resolve_active_asset(DesktopCore& core, std::string_view relative_path);

// Writes the items into `dest_dir` (created when missing), never over an existing file. A
// `dest_dir` that is not absolute is refused before the core state lock is taken. The first item
// that fails ends the export: it leaves nothing under its name, and the files of the items before
// it stay.
Result<ExportResult> export_items_to_folder(DesktopCore& core, std::string_view dest_dir,
                                            std::span<const ExportItem> items);

// Writes chosen nodes (all when `node_ids` is empty) into the project's exports folder.
// Answers {"directory", "exported", "skipped"}.
Result<nlohmann::ordered_json> export_project_nodes(DesktopCore& core, std::string_view project_id,
                                                    std::span<const std::string> node_ids);

// The export engine, under the caller's core state lock.
Result<ExportResult> export_nodes_to_folder(const Project& project,
                                            const std::filesystem::path& destination,
                                            std::span<const ExportItem> items);

// The first free name among "stem.ext", "stem 2.ext", "stem 3.ext"...; it joins `taken`.
std::string unique_export_name(std::unordered_set<std::string>& taken, std::string_view stem,
                               std::string_view extension);

}  // namespace brim
