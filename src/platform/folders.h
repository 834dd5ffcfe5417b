// The user's folders, read from the environment at every call (tests and the command runner
// change HOME and XDG_DATA_HOME between calls).
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace brim::platform {

inline constexpr const char* kAppIdentifier = "com.brimvellion.desktop";

// $HOME, else the password database's home folder.
MsgResult<std::filesystem::path> home_dir();

// The per-user data folder of the application: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier. Not created here.
MsgResult<std::filesystem::path> app_data_dir();

// The XDG user folder DOCUMENTS from ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs; nullopt when
// it is not configured (or names the home folder itself, which is what xdg-user-dirs does when
// the folder is disabled).
std::optional<std::filesystem::path> documents_dir();

// Creates `path` with every missing parent, giving the folders it creates `mode`.
// Answers the errno of the first failure.
std::expected<void, int> create_dirs(const std::filesystem::path& path, unsigned mode = 0777);

}  // namespace brim::platform
