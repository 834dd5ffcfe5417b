/*
 * Manages the core's single active project. open_project_at checks a folder, takes the project's
 * owner lock, reads project.json and opens the lineage database without holding the core state
 * lock, then swaps the result into the state under that lock, resumes pending generations and
 * emits "project-opened". create_or_recover_project checks the workspace, name and optional
 * request id; under the core's project creation lock it either reopens the project whose
 * project.json carries that request id or claims a new folder, writes its metadata and opens it.
 * Closing empties the active slot, and the registered-project helpers resolve folders and assets
 * without opening anything.
 */
#include "desktop_core/graph/projects.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/timestamp.h"
#include "common/utf8.h"
#include "platform/file_info.h"
#include "platform/folders.h"
#include "storage/assets.h"
#include "storage/project_lock.h"

namespace brim {

namespace fs = std::filesystem;

namespace {

CoreError invalid_project(std::string message) {
  return core_error_formatted(codes::kInvalidProject, std::move(message));
}

// The canonical path of a project folder as its identifier text.
Result<std::string> project_id_text(const fs::path& canonical) {
  // A project's id is its canonical path text, so a path that is not valid UTF-8 cannot be an id
  // and is refused.
  if (!is_valid_utf8(canonical.native())) {
    return std::unexpected(invalid_project("project path is not valid UTF-8"));
  }
  return canonical.native();
}

}  // namespace

std::optional<std::string> checked_project_name(std::string_view name) {
  // Bad UTF-8 is replaced lossily before trimming, so such bytes count as characters instead of
  // failing; count is in characters, as utf8_next steps one character per turn, so "é" counts as
  // 1.
  std::string trimmed = std::string(trim_unicode_whitespace(utf8_lossy(name)));
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < trimmed.size(); ++count) utf8_next(trimmed, pos);
  // The accepted range is 1 to 120 characters after trimming.
  if (count < 1 || count > 120) return std::nullopt;
  return trimmed;
}

std::optional<std::string> checked_request_id(std::string_view request_id) {
  std::string trimmed = std::string(trim_unicode_whitespace(utf8_lossy(request_id)));
  // The limit counts bytes, but since only ASCII letters, digits, '.', '_' and '-' pass the loop
  // below, bytes and characters are the same.
  if (trimmed.empty() || trimmed.size() > 128) return std::nullopt;
  for (char c : trimmed) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return trimmed;
}

Project clone_project(const Project& project) { return project; }

Result<Project> open_project_at(const std::shared_ptr<DesktopCore>& core, const fs::path& folder) {
  if (!folder.is_absolute())
    return std::unexpected(invalid_project("project path must be absolute"));
  const fs::path metadata = folder / kProjectFileName;
  // inspect_project_entry checks the metadata entry first; the target must then also be a regular
  // file.
  RETURN_IF_ERROR(inspect_project_entry(metadata, "project metadata"));
  if (auto kind = platform::inspect_target(metadata);
      !kind || *kind != platform::EntryKind::kRegular) {
    return std::unexpected(invalid_project("not a Brimvellion project: missing project.json"));
  }
  // Resolving the folder makes two spellings of the same folder compare equal below and yields the
  // project's id.
  auto canonical = platform::canonical_path(folder);
  if (!canonical) {
    return std::unexpected(invalid_project(
        fmt::format("could not resolve project: {}", os_error_text(canonical.error()))));
  }
  ASSIGN_OR_RETURN(std::string project_id, project_id_text(*canonical));

  // Already open: answer the record and touch nothing.
  ASSIGN_OR_RETURN(std::optional<Project> already_open,
                   core->state().with_locked([&](std::optional<ActiveProject>& active) {
                     // A project already open is answered as a copy of its record; no lock is
                     // taken and no event is sent.
                     return active && fs::path(active->project.path) == *canonical
                                ? std::optional<Project>(clone_project(active->project))
                                : std::optional<Project>();
                   }));
  // Every failure from here until the swap returns before the active slot changes, so a failed
  // open leaves the current project open.
  if (already_open) return std::move(*already_open);

  // The project lock, project.json and the database are taken without the core state lock.
  ASSIGN_OR_RETURN(ProjectLock lock, acquire_project_lock(*canonical, HoldKind::kOwner));
  auto project = read_project_json(*canonical);
  if (!project) return std::unexpected(as_local_error(std::move(project).error()));
  // The stored path is replaced by the canonical id, whatever project.json holds.
  project->path = project_id;
  // The connection carries the folder's gate, which every generation job of this project and
  // every search reading it at the same time share.
  auto db = open_lineage_db(*canonical, lock.write_gate());
  if (!db) return std::unexpected(as_local_error(std::move(db).error()));

  // The new project starts with an empty GraphCache.
  ActiveProject next{clone_project(*project), std::move(*db), std::move(lock), GraphCache()};
  // The previous project, if any, is dropped here: its connection closes and its hold ends.
  RETURN_IF_ERROR(core->state().with_locked(
      [&](std::optional<ActiveProject>& active) { active = std::move(next); }));

  // A failed resume is only reported through diagnose; the project stays open and the open
  // succeeds.
  if (auto resumed = resume_pending_generations(core); !resumed) {
    core->diagnose("project-open", resumed.error().code);
  }
  // The event is sent outside the state lock.
  emit_core_event(*core, project_id, change_kinds::kProjectOpened, {});
  return std::move(*project);
}

namespace {

// Defaults to readdir; tests may swap it through set_workspace_entry_reader_for_tests.
WorkspaceEntryReader workspace_entry_reader = ::readdir;

}  // namespace

WorkspaceEntryReader set_workspace_entry_reader_for_tests(WorkspaceEntryReader reader) {
  // A null reader restores readdir; the previous reader is answered so a test can put it back.
  return std::exchange(workspace_entry_reader, reader ? reader : ::readdir);
}

namespace {

// Looks for a project in the workspace that an earlier request with `request_id` created.
// Answers its folder, nullopt when there is none, or a failure.
Result<std::optional<fs::path>> find_recovered_project(const fs::path& workspace,
                                                       const std::string& request_id,
                                                       const std::string& name, bool& conflict) {
  DIR* dir = ::opendir(workspace.c_str());
  if (!dir) {
    return std::unexpected(as_local_error(
        fmt::format("could not inspect the project workspace: {}", os_error_text(errno))));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (true) {
    // readdir tells the end of the listing from a failure only through errno, so errno is cleared
    // before each call.
    errno = 0;
    const dirent* entry = workspace_entry_reader(dir);
    if (!entry) {
      // A listing cut short could miss the project of an earlier attempt, and a second folder
      // would be made for the same request.
      if (const int err = errno; err != 0) {
        return std::unexpected(as_local_error(
            fmt::format("could not inspect the project workspace: {}", os_error_text(err))));
      }
      break;
    }
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    const fs::path candidate = workspace / entry->d_name;
    auto kind = platform::inspect_entry(candidate);
    // Entries that inspect_entry does not report as directories are skipped.
    if (!kind || *kind != platform::EntryKind::kDirectory) continue;
    auto meta = platform::inspect_target(candidate / kProjectFileName);
    // Folders without a regular project.json are not projects and are skipped.
    if (!meta || *meta != platform::EntryKind::kRegular) continue;
    auto project = read_project_json(candidate);
    // An unreadable project.json is skipped rather than failing the scan.
    if (!project || project->creation_request_id != request_id) continue;
    // The first project carrying the request id wins; conflict is set when its stored name differs
    // from the requested trimmed name.
    conflict = project->name != name;
    return std::optional<fs::path>(candidate);
  }
  return std::optional<fs::path>();
}

// Claims a new project folder: "Name", else "Name 2", "Name 3"... A folder that appeared since it
// was proposed is never written into.
Result<fs::path> claim_project_folder(const fs::path& workspace, const std::string& name) {
  auto proposed = unique_project_dir(workspace, name);
  if (!proposed) return std::unexpected(as_local_error(std::move(proposed).error()));
  const std::string folder_name = project_folder_name(name);
  // n = 1 gives the plain name; each existing candidate moves on to the next number.
  for (unsigned n = 1;; ++n) {
    const fs::path candidate = workspace / numbered_folder_name(folder_name, n);
    struct stat st {};
    // Any entry that stat can see, including a file, makes the name taken.
    if (::stat(candidate.c_str(), &st) == 0) continue;
    // mkdir is the claim itself: if the folder appeared between stat and mkdir, EEXIST sends the
    // loop to the next number.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno == EEXIST) continue;
    return std::unexpected(
        as_local_error(fmt::format("could not create assets directory: {}", os_error_text(errno))));
  }
}

}  // namespace

Result<Project> create_or_recover_project(const std::shared_ptr<DesktopCore>& core,
                                          const fs::path& workspace, std::string_view name,
                                          std::optional<std::string_view> request_id) {
  if (!workspace.is_absolute()) {
    return std::unexpected(invalid_project("project parent must be absolute"));
  }
  auto kind = platform::inspect_entry(workspace);
  if (!kind) {
    return std::unexpected(invalid_project(
        fmt::format("could not inspect the project workspace: {}", os_error_text(kind.error()))));
  }
  // A missing workspace is created; a symlink or any other non-directory is refused.
  if (*kind == platform::EntryKind::kMissing) {
    if (auto made = platform::create_dirs(workspace); !made) {
      return std::unexpected(as_local_error(
          fmt::format("could not create the project workspace: {}", os_error_text(made.error()))));
    }
  } else if (*kind == platform::EntryKind::kLink) {
    return std::unexpected(invalid_project("project workspace must not be a symlink"));
  } else if (*kind != platform::EntryKind::kDirectory) {
    return std::unexpected(invalid_project("project workspace must be a directory"));
  }
  auto canonical = platform::canonical_path(workspace);
  if (!canonical) {
    return std::unexpected(invalid_project(fmt::format(
        "could not resolve the project workspace: {}", os_error_text(canonical.error()))));
  }
  // The workspace must yield a UTF-8 path before any project is made in it.
  RETURN_IF_ERROR(project_id_text(*canonical));
  auto trimmed_name = checked_project_name(name);
  if (!trimmed_name) {
    return std::unexpected(
        core_error(codes::kInvalidRequest, "project name must contain 1 to 120 characters"));
  }
  std::optional<std::string> trimmed_id;
  if (request_id) {
    trimmed_id = checked_request_id(*request_id);
    if (!trimmed_id) {
      return std::unexpected(core_error(codes::kInvalidRequest,
                                        "requestId must contain 1 to 128 URL-safe characters"));
    }
  }

  // The search and the creation run under one project creation lock, so two requests with the same
  // id cannot both miss the scan and create two folders.
  return core->project_creation_lock().with_locked([&](std::monostate&) -> Result<Project> {
    if (trimmed_id) {
      bool conflict = false;
      ASSIGN_OR_RETURN(auto found,
                       find_recovered_project(*canonical, *trimmed_id, *trimmed_name, conflict));
      if (found) {
        if (conflict) {
          return std::unexpected(
              core_error(codes::kIdempotencyConflict,
                         "requestId was already used with a different project name"));
        }
        // A match with the same name is reopened instead of creating a second project, so
        // repeating a request is harmless.
        return open_project_at(core, *found);
      }
    }

    ASSIGN_OR_RETURN(fs::path folder, claim_project_folder(*canonical, *trimmed_name));
    // An assets folder that already exists is accepted.
    if (::mkdir((folder / "assets").c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(as_local_error(
          fmt::format("could not create assets directory: {}", os_error_text(errno))));
    }
    const std::string now = utc_timestamp_now();
    // One timestamp fills both time fields, and the request id, if any, is stored so a later retry
    // finds this folder.
    Project project{folder.native(), *trimmed_name, std::nullopt, now, now, trimmed_id, 1};
    if (auto written = write_project_json(folder, project); !written) {
      return std::unexpected(as_local_error(std::move(written).error()));
    }
    // The project is opened while the creation lock is still held.
    return open_project_at(core, folder);
  });
}

Result<void> close_active_project(DesktopCore& core) {
  ASSIGN_OR_RETURN(std::string closed_id,
                   core.state().with_locked([](std::optional<ActiveProject>& active) {
                     // With nothing open the id is empty, and the event is still sent with that
                     // empty id.
                     std::string id = active ? active->project.path : std::string();
                     // Dropping the active project closes its connection and ends its hold.
                     active.reset();
                     return id;
                   }));
  emit_core_event(core, closed_id, change_kinds::kProjectClosed, {});
  return {};
}

Result<std::optional<Project>> active_project(DesktopCore& core) {
  // The answer is a copy, so the caller holds no reference into the locked state.
  return core.state().with_locked([](std::optional<ActiveProject>& active) {
    return active ? std::optional<Project>(clone_project(active->project))
                  : std::optional<Project>();
  });
}

Result<fs::path> read_registered_project(const fs::path& folder) {
  if (!folder.is_absolute()) {
    return std::unexpected(invalid_project("registered project path must be absolute"));
  }
  auto canonical = platform::canonical_path(folder);
  // A folder that cannot be resolved is answered as kProjectUnavailable, not as an invalid
  // project.
  if (!canonical) {
    return std::unexpected(core_error_formatted(
        codes::kProjectUnavailable,
        fmt::format("could not resolve registered project: {}", os_error_text(canonical.error()))));
  }
  RETURN_IF_ERROR(project_id_text(*canonical));
  const fs::path metadata = *canonical / kProjectFileName;
  RETURN_IF_ERROR(inspect_project_entry(metadata, "project metadata"));
  if (auto kind = platform::inspect_target(metadata);
      !kind || *kind != platform::EntryKind::kRegular) {
    return std::unexpected(invalid_project("not a Brimvellion project: missing project.json"));
  }
  return std::move(*canonical);
}

Result<std::string> resolve_registered_asset(const fs::path& folder,
                                             std::string_view relative_path) {
  ASSIGN_OR_RETURN(fs::path canonical, read_registered_project(folder));
  auto resolved = resolve_project_asset(canonical, relative_path);
  if (!resolved) return std::unexpected(as_local_error(std::move(resolved).error()));
  // A lookup that succeeds with no file is answered as kAssetMissing.
  if (!*resolved) {
    return std::unexpected(core_error_formatted(
        codes::kAssetMissing, fmt::format("asset file does not exist: {}", relative_path)));
  }
  return platform::display_path(**resolved);
}

}  // namespace brim
