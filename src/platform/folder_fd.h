// Working inside a folder through its open descriptor, so that a link put in the folder's place
// after it was opened is never followed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_info.h"

namespace brim::platform {

// Opens the folder `name` in `dir` (`AT_FDCWD`: `name` is a path) without following a link at
// `name` itself (O_DIRECTORY | O_NOFOLLOW), close-on-exec. Answers errno: ENOENT when it is
// missing, ELOOP or ENOTDIR when it is a link or no folder.
std::expected<UniqueFd, int> open_folder_at(int dir, const std::filesystem::path& name);

// The names in the open folder `dir`, without "." and "..". Answers errno.
std::expected<std::vector<std::string>, int> list_folder(int dir);

// Deletes `name` in `dir` with everything below it: links themselves, never what they point to,
// and every folder opened without following a link. Goes on past a failure and answers the
// first one's errno; a missing `name` is nothing to do.
std::expected<void, int> remove_tree_at(int dir, const std::filesystem::path& name);

}  // namespace brim::platform
