// Opening a file below a folder so that no link on the way is ever followed, even one put there
// between a check of the path and the opening.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "platform/file_info.h"

namespace brim::platform {

// Opens `folder / relative` with `flags` (O_RDONLY or another access mode; close-on-exec, and
// without blocking on a FIFO or device while opening). `folder` is absolute and holds no link;
// `relative` names an entry below it, without "..". No component of either may be a link: the
// whole of `folder` is resolved without links, and `relative` beneath its descriptor with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where the kernel has no openat2 (ENOSYS) or a
// sandbox refuses it (EPERM), the same components are walked one by one with O_NOFOLLOW.
// Answers errno: ELOOP for a link met on the way (or a path that leaves the folder), ENOENT
// when an entry is missing.
std::expected<UniqueFd, int> open_beneath(const std::filesystem::path& folder,
                                          const std::filesystem::path& relative, int flags);

// The component-by-component walk alone, for systems without openat2 (and for tests).
std::expected<UniqueFd, int> open_beneath_by_walk(const std::filesystem::path& folder,
                                                  const std::filesystem::path& relative, int flags);

}  // namespace brim::platform
