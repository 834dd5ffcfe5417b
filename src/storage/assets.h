// A project's asset files: the `assets` folder, project-relative asset paths and their
// resolution to files inside that folder, and copies of outside files into it.
//
// Synchronous file-system work on the calling thread; no locks (callers that work on the open
// project hold the core's). Failures are English messages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/asset_scope.h"
#include "platform/file_info.h"

namespace brim {

// The canonical assets folder of a project, created when missing. It must lie strictly inside
// the canonical project folder.
MsgResult<std::filesystem::path> ensure_assets_dir(const std::filesystem::path& project_folder);

// Resolves "assets/..." to the canonical path of the file. nullopt: the path is valid but names
// nothing that exists.
MsgResult<std::optional<std::filesystem::path>> resolve_project_asset(
    const std::filesystem::path& project_folder, std::string_view asset_path);

// Why an asset path could not be resolved: the message `resolve_project_asset` answers, and the
// error number of the system call that failed, so that a caller can tell a passing shortage from
// a path that will never resolve without reading the text. 0 when the path or the assets folder
// was refused by its form or its place (a link out of the project).
struct AssetPathError {
  std::string message;
  int os_error = 0;
};

// `resolve_project_asset`, with the error number behind a failure.
std::expected<std::optional<std::filesystem::path>, AssetPathError> resolve_project_asset_detailed(
    const std::filesystem::path& project_folder, std::string_view asset_path);

// Copies `source` into the assets folder as "<stem>.<extension>" (stem from `name`, extension
// from the source's) and answers the asset path "assets/<stem>.<extension>". The copy's bytes and
// its name in the folder are on disk when it answers, so a row may name it from then on. The copy
// keeps the source's permission bits (without set-id bits), less the umask, as `cp` does.
MsgResult<std::string> import_file_to_assets(const std::filesystem::path& project_folder,
                                             const std::filesystem::path& source,
                                             std::string_view name);

// A copy in the assets folder whose bytes and name may not be on disk yet: the first half of
// `import_file_to_assets`, for callers that flush many copies before one commit of their rows.
struct AssetCopy {
  std::string asset_path;        // "assets/<stem>.<extension>"
  std::filesystem::path file;    // the copy
  std::filesystem::path folder;  // the canonical assets folder
  platform::UniqueFd fd;         // the copy, open until it is flushed
};

// Makes the copy as `import_file_to_assets` does (same checks and messages) and starts writing
// its bytes out, without waiting for them.
MsgResult<AssetCopy> copy_file_into_assets(const std::filesystem::path& project_folder,
                                           const std::filesystem::path& source,
                                           std::string_view name);
// Waits until the copy's bytes are on disk and closes it: "Could not flush imported file: {error}".
MsgResult<void> flush_asset_copy(AssetCopy& copy);
// Waits until the names in the assets folder are on disk: "Could not flush assets dir: {error}".
MsgResult<void> flush_assets_dir(const std::filesystem::path& assets_dir);
// Closes and deletes a copy that no row is going to name.
void remove_asset_copy(AssetCopy& copy);

// The extension of a file name as `import_file_to_assets` takes it (the text after the last full
// stop; none for a name that begins with its only full stop); nullopt when there is none.
std::optional<std::string> file_name_extension(const std::filesystem::path& file);

// Lower-case ASCII letters and digits, at most 10; "bin" when nothing is left.
std::string normalize_extension(std::string_view extension);
// A safe file stem of at most 80 characters; never empty.
std::string asset_file_stem(std::string_view name);
// "<stem>.<extension>", with the stem cut to fit the file system's name limit.
std::string asset_file_name(std::string_view stem, std::string_view extension);

// Opens a project's assets folder (recursively) to the web view.
MsgResult<void> allow_project_asset_scope(platform::AssetScope& scope,
                                          const std::filesystem::path& project_folder);

// Copies a regular file's bytes to `destination` (created or replaced, never through a link)
// through a temporary file in the destination's folder, with the source's permission bits
// (`& 0777`) less the umask. Answers errno; on failure the temporary
// file is removed and an existing destination stays as it was.
std::expected<void, int> copy_file_contents(const std::filesystem::path& source,
                                            const std::filesystem::path& destination);

// Copies a regular file's bytes into a new file `destination`, never over or through an existing
// entry: EEXIST when the name is taken. Permission bits as copy_file_contents. Answers errno;
// whatever fails (the source is no regular file, or the copy fails part way) leaves nothing under
// `destination`.
std::expected<void, int> copy_to_new_file(const std::filesystem::path& source,
                                          const std::filesystem::path& destination);

}  // namespace brim
