// Moving an entry to a name that must still be free.
#pragma once

#include <expected>
#include <filesystem>

namespace brim::platform {

// Renames `from` to `to` in one step, never replacing an entry at `to` (EEXIST then). Both lie
// on the same file system (EXDEV otherwise). Answers errno; on failure nothing has moved.
//
// Where the file system does not offer the no-replace rename, a regular file is moved with
// `rename_no_replace_fallback`, and anything else answers EINVAL: a caller that moves folders
// checks and renames under a lock of its own then.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// The same with each name relative to an open folder (`AT_FDCWD`: the working folder), so that
// a link put in place of either folder is never followed.
std::expected<void, int> rename_no_replace_at(int from_dir, const std::filesystem::path& from,
                                              int to_dir, const std::filesystem::path& to);

// The move that `rename_no_replace` falls back on: a hard link at `to`, then `from` unlinked.
// Only a regular file moves this way (a folder or anything else answers EINVAL). Callers use
// `rename_no_replace`; this is public so that tests reach it on any file system.
std::expected<void, int> rename_no_replace_fallback(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

}  // namespace brim::platform
