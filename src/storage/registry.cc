#include "storage/registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>
#include <variant>

#include "common/atomic_file.h"
#include "common/guarded.h"
#include "common/json_writer.h"
#include "common/timestamp.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/file_info.h"
#include "platform/folders.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

constexpr std::array<json::FieldSpec, 3> kEntryFields = {{
    {"path", json::Presence::kRequired},
    {"name", json::Presence::kRequired},
    {"lastOpened", json::Presence::kRequired},
}};

// The process-wide registry lock. It guards the file, not memory, so it holds nothing.
Guarded<std::monostate>& registry_lock() {
  static Guarded<std::monostate> lock;
  return lock;
}

std::atomic<std::chrono::milliseconds::rep> g_lock_wait_ms{kRecentProjectsLockWait.count()};

// Runs `body` with the registry lock held. A failed allocation escaping it leaves the lock
// usable; any other exception poisons it.
template <class F>
auto with_registry_lock(F&& body) -> decltype(body()) {
  using Out = decltype(body());
  auto locked = registry_lock().with_locked([&](std::monostate&) { return body(); });
  if (locked) return std::move(*locked);
  if (locked.error().code == codes::kLocalError) {
    return Out(std::unexpect, std::string(kRegistryOutOfMemory));
  }
  return Out(std::unexpect, std::string(kRegistryLockUnavailable));
}

// The application data folder and ours are private to the user.
MsgResult<void> create_registry_folders(const fs::path& file) {
  for (const fs::path& folder : {file.parent_path().parent_path(), file.parent_path()}) {
    if (auto made = platform::create_dirs(folder, 0700); !made) {
      return std::unexpected(
          fmt::format("Could not create app data dir: {}", os_error_text(made.error())));
    }
  }
  return {};
}

// Opens (creating it when missing) and locks the lock file beside `file`. The lock goes with the
// descriptor, so it holds until the answer is dropped.
MsgResult<platform::UniqueFd> lock_registry_file(const fs::path& file) {
  auto failed = [](std::string_view why) -> MsgResult<platform::UniqueFd> {
    return std::unexpected(fmt::format("Could not lock recent-projects: {}", why));
  };
  auto fd = platform::open_no_follow(file.parent_path() / kRecentProjectsLockFileName,
                                     O_RDONLY | O_CREAT, 0600);
  if (!fd) return failed(os_error_text(fd.error()));
  auto kind = platform::inspect_fd(fd->get());
  if (!kind) return failed(os_error_text(kind.error()));
  if (*kind != platform::EntryKind::kRegular) {
    return failed("recent-projects.json.lock must be a regular file");
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_lock_wait_ms.load());
  while (true) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*fd);
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) return failed(os_error_text(err));
    const auto now = Clock::now();
    if (now >= deadline) return failed(os_error_text(err));
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - now));
  }
}

// True when the entry still names a project: an absolute path whose project.json is a regular
// file (links followed). An entry that cannot be checked for another reason than a vanished
// folder stays.
bool still_registered(const RecentEntry& entry) {
  // A path with a NUL byte names no folder at all.
  if (entry.path.empty() || entry.path.front() != '/' ||
      entry.path.find('\0') != std::string::npos) {
    return false;
  }
  auto kind = platform::inspect_target(fs::path(entry.path) / kProjectFileName);
  if (!kind) return true;
  return *kind == platform::EntryKind::kRegular;
}

bool has_regular_metadata(const fs::path& folder) {
  auto kind = platform::inspect_target(folder / kProjectFileName);
  return kind && *kind == platform::EntryKind::kRegular;
}

}  // namespace

nlohmann::ordered_json recent_entries_to_json(const std::vector<RecentEntry>& entries) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["path"] = e.path;
    j["name"] = e.name;
    j["lastOpened"] = e.last_opened;
    arr.push_back(std::move(j));
  }
  return arr;
}

std::string recent_entries_compact(const std::vector<RecentEntry>& entries) {
  return json::to_compact(recent_entries_to_json(entries));
}

json::JResult<std::vector<RecentEntry>> parse_recent_entries(std::string_view text) {
  return json::read_document<std::vector<RecentEntry>>(
      text, [](json::Reader& reader) -> json::JResult<std::vector<RecentEntry>> {
        std::vector<RecentEntry> out;
        auto read = reader.read_sequence("a sequence", [&](json::Reader& r) -> json::JResult<void> {
          RecentEntry e;
          auto rec =
              r.read_record({"struct RecentEntry", kEntryFields},
                            [&](std::size_t i, json::Reader& fr) -> json::JResult<void> {
                              auto s = fr.read_string();
                              if (!s) return std::unexpected(s.error());
                              (i == 0 ? e.path : i == 1 ? e.name : e.last_opened) = std::move(*s);
                              return {};
                            });
          if (!rec) return rec;
          out.push_back(std::move(e));
          return {};
        });
        if (!read) return std::unexpected(read.error());
        return out;
      });
}

MsgResult<fs::path> recent_projects_path() {
  return platform::app_data_file("recent-projects.json");
}

MsgResult<std::vector<RecentEntry>> read_recent_projects() {
  ASSIGN_OR_RETURN(fs::path path, recent_projects_path());
  // Only a file that does not exist makes an empty registry. Anything else that keeps it from
  // being read is an error, so a passing failure never makes the user's list look empty.
  auto fd = platform::open_no_follow(path, O_RDONLY);
  if (!fd) {
    if (fd.error() == ENOENT) return std::vector<RecentEntry>{};
    return std::unexpected(
        fmt::format("Could not read recent-projects: {}", os_error_text(fd.error())));
  }
  auto kind = platform::inspect_fd(fd->get());
  if (!kind) {
    return std::unexpected(
        fmt::format("Could not read recent-projects: {}", os_error_text(kind.error())));
  }
  if (*kind != platform::EntryKind::kRegular) {
    return std::unexpected(
        std::string("Could not read recent-projects: recent-projects.json must be a regular file"));
  }
  auto bytes = platform::read_all(fd->get());
  if (!bytes) {
    return std::unexpected(
        fmt::format("Could not read recent-projects: {}", os_error_text(bytes.error())));
  }
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(
        std::string("Could not read recent-projects: stream did not contain valid UTF-8"));
  }
  auto entries = parse_recent_entries(*bytes);
  if (!entries) {
    return std::unexpected(
        fmt::format("Could not parse recent-projects: {}", entries.error().to_string()));
  }
  return std::move(*entries);
}

MsgResult<void> write_recent_projects(const std::vector<RecentEntry>& entries) {
  ASSIGN_OR_RETURN(fs::path path, recent_projects_path());
  RETURN_IF_ERROR(create_registry_folders(path));
  const std::string text = json::to_pretty(recent_entries_to_json(entries));
  auto id = try_new_uuid_v4();
  if (!id) return std::unexpected(fmt::format("Could not create recent-projects: {}", id.error()));
  AtomicWriteOptions options;
  options.temp_name = fmt::format("recent-projects.{}.tmp", *id);
  auto written = atomic_replace_file(path, text, options);
  if (!written) {
    using Stage = AtomicWriteFailure::Stage;
    const auto& f = written.error();
    switch (f.stage) {
      case Stage::kCreate:
        return std::unexpected(fmt::format("Could not create recent-projects: {}", f.os_error));
      case Stage::kWrite:
      case Stage::kSync:
        return std::unexpected(fmt::format("Could not write recent-projects: {}", f.os_error));
      case Stage::kRename:
      case Stage::kSyncFolder:
        return std::unexpected(fmt::format("Could not publish recent-projects: {}", f.os_error));
    }
  }
  return {};
}

MsgResult<std::vector<RecentEntry>> update_recent_projects(const RecentProjectsEdit& edit) {
  return with_registry_lock([&]() -> MsgResult<std::vector<RecentEntry>> {
    ASSIGN_OR_RETURN(fs::path path, recent_projects_path());
    RETURN_IF_ERROR(create_registry_folders(path));
    ASSIGN_OR_RETURN(platform::UniqueFd held, lock_registry_file(path));
    ASSIGN_OR_RETURN(auto entries, read_recent_projects());
    if (edit(entries)) RETURN_IF_ERROR(write_recent_projects(entries));
    return entries;
  });
}

std::chrono::milliseconds set_recent_projects_lock_wait_for_tests(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(g_lock_wait_ms.exchange(wait.count()));
}

MsgResult<void> remember_recent_project(const Project& project) {
  RETURN_IF_ERROR(update_recent_projects([&](std::vector<RecentEntry>& entries) {
    std::erase_if(entries, [&](const RecentEntry& e) { return e.path == project.path; });
    entries.insert(entries.begin(), RecentEntry{project.path, project.name, utc_timestamp_now()});
    return true;
  }));
  return {};
}

MsgResult<std::vector<RecentEntry>> list_recent_projects() {
  ASSIGN_OR_RETURN(auto entries, read_recent_projects());
  if (std::ranges::all_of(entries, still_registered)) return entries;
  // Another process may have changed the file since it was read: prune what is there now.
  return update_recent_projects([](std::vector<RecentEntry>& current) {
    return std::erase_if(current, [](const RecentEntry& e) { return !still_registered(e); }) > 0;
  });
}

MsgResult<std::vector<RecentEntry>> remove_recent_project(std::string_view path) {
  // The file is rewritten even when nothing matched, vanished entries included.
  return update_recent_projects([&](std::vector<RecentEntry>& entries) {
    std::erase_if(entries, [&](const RecentEntry& e) { return e.path == path; });
    return true;
  });
}

MsgResult<fs::path> resolve_registered_project(std::string_view path) {
  auto canonical = platform::canonical_path(fs::path(path));
  if (!canonical) {
    return std::unexpected(
        fmt::format("Could not resolve registered project: {}", os_error_text(canonical.error())));
  }
  if (!is_valid_utf8(canonical->native())) {
    return std::unexpected(std::string("project path is not valid UTF-8"));
  }
  ASSIGN_OR_RETURN(auto entries, list_recent_projects());
  bool matched = false;
  for (const auto& entry : entries) {
    auto entry_canonical = platform::canonical_path(fs::path(entry.path));
    if (entry_canonical && *entry_canonical == *canonical) {
      matched = true;
      break;
    }
  }
  if (!matched)
    return std::unexpected(std::string("Project is not in the local Brimvellion registry."));
  if (!has_regular_metadata(*canonical)) {
    return std::unexpected(std::string("Registered project metadata is missing."));
  }
  return std::move(*canonical);
}

}  // namespace brim
