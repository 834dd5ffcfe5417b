// The project document `project.json`, the checks that keep the store from following a link out
// of a project folder, and the naming and placement of new project folders.
//
// Everything here is synchronous file-system work on the calling thread and takes no lock.
// Failures are English messages (the core wraps them as `local_error`), except
// `inspect_project_entry`, which answers a CoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_reader.h"
#include "platform/file_info.h"

namespace brim {

// The project document and the record of the open project. `path` is the canonical folder path
// as text, the project's identifier (`projectId`) everywhere.
struct Project {
  std::string path;
  std::string name;
  std::optional<std::string> viewport;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> creation_request_id;
  std::uint32_t schema_version = 1;

  friend bool operator==(const Project&, const Project&) = default;
};

inline constexpr std::string_view kProjectFileName = "project.json";

nlohmann::ordered_json project_to_json(const Project& project);
// The file form: indented by two spaces, no final newline.
std::string project_file_text(const Project& project);
// The compact form of command results.
std::string project_compact_text(const Project& project);
// Reads a Project in either form; messages are the reader's (with line and column).
json::JResult<Project> read_project_record(json::Reader& reader);
json::JResult<Project> parse_project(std::string_view text);

MsgResult<Project> read_project_json(const std::filesystem::path& folder);
// Replaces the folder's project.json as a whole: a failed write leaves the old document intact.
MsgResult<void> write_project_json(const std::filesystem::path& folder, const Project& project);

enum class MetadataMode { kRead, kWriteCreate };
// Opens `path` itself (never through a link) and checks that it is a regular file.
// For kWriteCreate a missing file is created.
MsgResult<platform::UniqueFd> open_project_metadata_file(const std::filesystem::path& path,
                                                         MetadataMode mode);

// Checks the entry itself, without following links; a missing entry passes.
MsgResult<void> inspect_project_file(const std::filesystem::path& path, std::string_view label);
Result<void> inspect_project_entry(const std::filesystem::path& path, std::string_view label);

// A folder name made from a project name: characters that are unsafe in file names become "-",
// white space and full stops are trimmed from the ends, and an empty result is
// "Untitled Project".
std::string project_folder_name(std::string_view name);

// Cuts a name at a character boundary so that it and `reserve` more bytes fit the file system's
// 255-byte name limit, then trims white space and full stops that the cut left at its end.
std::string fit_file_name(std::string_view name, std::size_t reserve);

// The path of a folder for a new project that does not exist yet: "Name", "Name 2", "Name 3"...
// Creates the workspace, nothing inside it.
MsgResult<std::filesystem::path> unique_project_dir(const std::filesystem::path& workspace,
                                                    std::string_view name);
// The folder name of the n-th candidate (n = 1 is the plain name), fitted to the name limit.
std::string numbered_folder_name(std::string_view folder_name, unsigned n);

// The default workspace: the Documents folder joined with "Brimvellion", else the home folder
// joined with it. Creates nothing.
MsgResult<std::filesystem::path> resolve_default_projects_dir();

}  // namespace brim
