// The per-user registry of known projects, `recent-projects.json` in the application data
// folder, most recently recorded first.
//
// Every operation reads and writes the whole file under one process-wide lock; nothing is cached.
// A registry file that cannot be read or parsed blocks every operation and is never rewritten.
// Failures are English messages that the commands pass on unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_reader.h"
#include "storage/project.h"

namespace brim {

struct RecentEntry {
  std::string path;
  std::string name;
  std::string last_opened;

  friend bool operator==(const RecentEntry&, const RecentEntry&) = default;
};

nlohmann::ordered_json recent_entries_to_json(const std::vector<RecentEntry>& entries);
// The compact form of command results.
std::string recent_entries_compact(const std::vector<RecentEntry>& entries);
json::JResult<std::vector<RecentEntry>> parse_recent_entries(std::string_view text);

MsgResult<void> remember_recent_project(const Project& project);
MsgResult<std::vector<RecentEntry>> list_recent_projects();
MsgResult<std::vector<RecentEntry>> remove_recent_project(std::string_view path);
// The canonical folder of a registered project with a regular project.json.
MsgResult<std::filesystem::path> resolve_registered_project(std::string_view path);

// The file's location, reader and writer; called with the registry lock held.
MsgResult<std::filesystem::path> recent_projects_path();
MsgResult<std::vector<RecentEntry>> read_recent_projects();
MsgResult<void> write_recent_projects(const std::vector<RecentEntry>& entries);

inline constexpr std::string_view kRegistryLockUnavailable = "Project registry lock is unavailable.";

}  // namespace brim
