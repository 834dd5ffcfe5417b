/*
 * Keeps the per-user list of known projects in recent-projects.json. It turns entries into JSON
 * and back, reads the file strictly and writes it by replacing it whole. Remember, list and remove
 * each do their read-modify-write inside with_registry_lock. Listing drops entries whose folder no
 * longer holds a regular project.json, and rewrites the file only when it dropped one. Any read
 * failure other than a missing file is an error, so an unreadable or unparsable file stops every
 * change instead of being overwritten. resolve_registered_project matches a canonicalized path
 * against the canonicalized entries.
 */
#include "storage/registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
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

// The order matters: the parse callback maps field index 0, 1 and 2 to path, name and last_opened.
// All three fields are required.
constexpr std::array<json::FieldSpec, 3> kEntryFields = {{
    {"path", json::Presence::kRequired},
    {"name", json::Presence::kRequired},
    {"lastOpened", json::Presence::kRequired},
}};

// The process-wide registry lock. It guards the file, not memory, so it holds nothing.
Guarded<std::monostate>& registry_lock() {
  // A function-local static, built once on first use even when several threads get here at the
  // same time.
  static Guarded<std::monostate> lock;
  return lock;
}

// Runs `body` with the registry lock held. An exception escaping it leaves the lock poisoned.
template <class F>
auto with_registry_lock(F&& body) -> decltype(body()) {
  using Out = decltype(body());
  // The try covers both taking the lock and the body. Out(std::unexpect, ...) builds the error of
  // whatever result type body returns, so one message serves every caller.
  try {
    auto guard = registry_lock().lock();
    // A guard that tests false gets the same answer as a thrown exception, and body never runs.
    if (!guard) return Out(std::unexpect, std::string(kRegistryLockUnavailable));
    return body();
  } catch (...) {
    return Out(std::unexpect, std::string(kRegistryLockUnavailable));
  }
}

// True when the entry still names a project: an absolute path whose project.json is a regular
// file (links followed). An entry that cannot be checked for another reason than a vanished
// folder stays.
bool still_registered(const RecentEntry& entry) {
  // A path with a NUL byte names no folder at all.
  if (entry.path.empty() || entry.path.front() != '/' ||
      entry.path.find('\0') != std::string::npos) {
    // A relative or empty path is dropped without touching the file system. For example,
    // "projects/a" is never kept.
    return false;
  }
  auto kind = platform::inspect_target(fs::path(entry.path) / kProjectFileName);
  // A check that fails keeps the entry. When inspect_target does answer, only a regular file keeps
  // it.
  if (!kind) return true;
  return *kind == platform::EntryKind::kRegular;
}

// Unlike still_registered, a check that fails counts here as missing metadata.
bool has_regular_metadata(const fs::path& folder) {
  auto kind = platform::inspect_target(folder / kProjectFileName);
  return kind && *kind == platform::EntryKind::kRegular;
}

// Runs with the registry lock held. A failed write fails the whole listing, even though the
// entries were read.
MsgResult<std::vector<RecentEntry>> list_locked() {
  ASSIGN_OR_RETURN(auto entries, read_recent_projects());
  std::vector<RecentEntry> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    if (still_registered(entry)) kept.push_back(std::move(entry));
  }
  // For example, three entries with one vanished folder write back two. If nothing was dropped,
  // the file is not written at all.
  if (kept.size() != entries.size()) RETURN_IF_ERROR(write_recent_projects(kept));
  return kept;
}

}  // namespace

// ordered_json keeps the keys in the order path, name, lastOpened, the same order kEntryFields
// reads them.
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

// The top level must be a sequence of records, and each field must be a string. The first bad
// entry fails the whole parse, while an empty array gives an empty list.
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
          // A record's error is passed on as it is, which stops the sequence.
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
  // The check runs on the descriptor that was opened, so it checks the same file that is then
  // read.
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
  // UTF-8 is checked before parsing, so a bad byte gets its own message instead of a parse error.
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
  // The application data folder is private to the user.
  if (auto made = platform::create_dirs(path.parent_path().parent_path(), 0700); !made) {
    return std::unexpected(
        fmt::format("Could not create app data dir: {}", os_error_text(made.error())));
  }
  if (auto made = platform::create_dirs(path.parent_path(), 0700); !made) {
    return std::unexpected(
        fmt::format("Could not create app data dir: {}", os_error_text(made.error())));
  }
  const std::string text = json::to_pretty(recent_entries_to_json(entries));
  // A fresh UUID gives each write its own temp file name. If no UUID can be made, the call fails
  // before the registry file is touched.
  auto id = try_new_uuid_v4();
  if (!id) return std::unexpected(fmt::format("Could not create recent-projects: {}", id.error()));
  AtomicWriteOptions options;
  options.temp_name = fmt::format("recent-projects.{}.tmp", *id);
  auto written = atomic_replace_file(path, text, options);
  if (!written) {
    using Stage = AtomicWriteFailure::Stage;
    const auto& f = written.error();
    // Five stages map to three verbs: create, write (writing or syncing) and publish (renaming or
    // syncing the folder).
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

MsgResult<void> remember_recent_project(const Project& project) {
  return with_registry_lock([&]() -> MsgResult<void> {
    ASSIGN_OR_RETURN(auto entries, read_recent_projects());
    // The entry is removed by exact path string and put back at the front with the current UTC
    // time. For example, remembering A in [B, A] gives [A, B], with A's time renewed.
    std::erase_if(entries, [&](const RecentEntry& e) { return e.path == project.path; });
    entries.insert(entries.begin(), RecentEntry{project.path, project.name, utc_timestamp_now()});
    return write_recent_projects(entries);
  });
}

MsgResult<std::vector<RecentEntry>> list_recent_projects() {
  // The lock is needed because listing may rewrite the file.
  return with_registry_lock([&] { return list_locked(); });
}

// The file is written back even when no entry matched. The answer is the entries that remain.
MsgResult<std::vector<RecentEntry>> remove_recent_project(std::string_view path) {
  return with_registry_lock([&]() -> MsgResult<std::vector<RecentEntry>> {
    ASSIGN_OR_RETURN(auto entries, read_recent_projects());
    std::erase_if(entries, [&](const RecentEntry& e) { return e.path == path; });
    RETURN_IF_ERROR(write_recent_projects(entries));
    return entries;
  });
}

MsgResult<fs::path> resolve_registered_project(std::string_view path) {
  // The given path is canonicalized first, so a path that cannot be resolved fails before the
  // registry is read.
  auto canonical = platform::canonical_path(fs::path(path));
  if (!canonical) {
    return std::unexpected(
        fmt::format("Could not resolve registered project: {}", os_error_text(canonical.error())));
  }
  // Entry paths come from a file that must be valid UTF-8, so a path that is not valid UTF-8 could
  // never match one.
  if (!is_valid_utf8(canonical->native())) {
    return std::unexpected(std::string("project path is not valid UTF-8"));
  }
  // Going through list_recent_projects takes the lock and drops vanished entries first.
  ASSIGN_OR_RETURN(auto entries, list_recent_projects());
  bool matched = false;
  for (const auto& entry : entries) {
    // Each entry is canonicalized too, so a link or a path with "..", such as "/p/../q", can
    // match. An entry that cannot be resolved is skipped.
    auto entry_canonical = platform::canonical_path(fs::path(entry.path));
    if (entry_canonical && *entry_canonical == *canonical) {
      matched = true;
      break;
    }
  }
  if (!matched)
    return std::unexpected(std::string("Project is not in the local Brimvellion registry."));
  // Checked again after matching, because listing keeps entries whose check failed, and this check
  // needs an answer of regular.
  if (!has_regular_metadata(*canonical)) {
    return std::unexpected(std::string("Registered project metadata is missing."));
  }
  return std::move(*canonical);
}

}  // namespace brim
