// The per-user registry of known projects, `recent-projects.json` in the application data
// folder, most recently recorded first.
//
// Every change reads and writes the whole file under one process-wide lock and, because the
// command runner and tools run beside the application on the same home, under an exclusive
// `flock` on `recent-projects.json.lock` beside the file. The lock file is created private to the
// user and is never written into or deleted: deleting it would let two processes lock two
// different files. Reading needs no lock (the file is only ever replaced whole), so listing takes
// the locks only when it must drop vanished projects. Nothing is cached.
// A registry file that cannot be read or parsed blocks every operation and is never rewritten.
// Failures are English messages that the commands pass on unchanged.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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

// The file's location, reader and writer. Writing without the registry locks is for tests only.
MsgResult<std::filesystem::path> recent_projects_path();
MsgResult<std::vector<RecentEntry>> read_recent_projects();
MsgResult<void> write_recent_projects(const std::vector<RecentEntry>& entries);

// One read-modify-write of the registry, the primitive behind every change: with the process's
// registry lock and the lock file held, reads the entries, lets `edit` change them and writes them
// back when `edit` answers true. Answers the entries as they are afterwards. Public so that tests
// can fail inside the locked section.
using RecentProjectsEdit = std::function<bool(std::vector<RecentEntry>&)>;
MsgResult<std::vector<RecentEntry>> update_recent_projects(const RecentProjectsEdit& edit);

// How long a change waits for another process's hold on the lock file before it answers
// "Could not lock recent-projects: ...". A blocking wait could hang the user-interface thread
// behind a stopped process.
inline constexpr std::chrono::milliseconds kRecentProjectsLockWait{5000};
// Replaces that wait and answers the previous one; only tests shorten it.
std::chrono::milliseconds set_recent_projects_lock_wait_for_tests(std::chrono::milliseconds wait);

inline constexpr std::string_view kRecentProjectsLockFileName = "recent-projects.json.lock";
inline constexpr std::string_view kRegistryLockUnavailable =
    "Project registry lock is unavailable.";
inline constexpr std::string_view kRegistryOutOfMemory =
    "Could not update recent-projects: out of memory";

}  // namespace brim
