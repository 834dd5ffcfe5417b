// Whole-file replacement that a reader never sees half written.
//
// The new content goes to a temporary file in the target's folder (created O_EXCL|O_NOFOLLOW),
// is flushed to disk, renamed over the target, and the folder is flushed. The old file's mode is
// kept unless the options say otherwise. On any failure the temporary file is removed and the old
// file stays as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brim {

struct AtomicWriteFailure {
  enum class Stage { kCreate, kWrite, kSync, kRename, kSyncFolder };
  Stage stage;
  std::string os_error;  // the operating system's text for the failure
};

struct AtomicWriteOptions {
  // Name of the temporary file inside the target's folder. Empty: "<target>.<uuid>.tmp", or
  // ".<uuid>.tmp" when that would exceed the name limit.
  std::string temp_name;
  // Called after the content is flushed and before the rename; a message fails the write there.
  // Tests use it to interrupt a replace.
  std::function<MsgResult<void>()> before_rename;
  // The mode of the file when no target exists yet, exactly (the umask does not narrow it).
  // Unset: 0666 less the umask.
  std::optional<unsigned> new_file_mode;
  // The mode of the file whatever the old file's mode, set on the temporary file before any byte
  // is written, so private content is never readable by others, not even for a moment.
  // Takes precedence over `new_file_mode`.
  std::optional<unsigned> force_mode;
};

std::expected<void, AtomicWriteFailure> atomic_replace_file(const std::filesystem::path& target,
                                                            std::string_view content,
                                                            const AtomicWriteOptions& options = {});

}  // namespace brim
