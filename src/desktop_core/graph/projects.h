// Which project is the core's active project: opening, creating (or recovering by request id)
// and closing projects, and reaching into registered projects without opening them.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop_core/graph/core.h"
#include "storage/project.h"

namespace brim {

// Opens the project in `folder` and makes it the active project; answers the unchanged active
// project when that folder is already open. Emits "project-opened".
Result<Project> open_project_at(const std::shared_ptr<DesktopCore>& core,
                                const std::filesystem::path& folder);

// Creates a new project folder in `workspace` and opens it, or, when a project in the workspace
// already carries `request_id`, opens that one instead.
Result<Project> create_or_recover_project(const std::shared_ptr<DesktopCore>& core,
                                          const std::filesystem::path& workspace,
                                          std::string_view name,
                                          std::optional<std::string_view> request_id);

// Closes the active project, if any, and emits "project-closed" either way.
Result<void> close_active_project(DesktopCore& core);

Result<std::optional<Project>> active_project(DesktopCore& core);

Project clone_project(const Project& project);

// The canonical folder of a project given by path, after checking that it is a project.
Result<std::filesystem::path> read_registered_project(const std::filesystem::path& folder);

// The absolute path of an existing asset file of a registered project.
Result<std::string> resolve_registered_asset(const std::filesystem::path& folder,
                                             std::string_view relative_path);

// How the recovery scan of `create_or_recover_project` reads the workspace's entries (readdir:
// null with errno 0 at the end, with errno set on a failure). Tests put a failing reader in its
// place; null puts readdir back. Answers the reader it replaced.
using WorkspaceEntryReader = struct dirent* (*)(DIR*);
WorkspaceEntryReader set_workspace_entry_reader_for_tests(WorkspaceEntryReader reader);

// The name and request id rules of project creation; the trimmed text or nullopt when broken.
std::optional<std::string> checked_project_name(std::string_view name);
std::optional<std::string> checked_request_id(std::string_view request_id);

}  // namespace brim
