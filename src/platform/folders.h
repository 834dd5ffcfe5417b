// The user's folders, read from the environment at every call (tests and the command runner
// change HOME and XDG_DATA_HOME between calls).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace brim::platform {

inline constexpr const char* kAppIdentifier = "com.brimvellion.desktop";

// $HOME, else the password database's home folder.
MsgResult<std::filesystem::path> home_dir();

// The per-user data folder of the application: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier. Not created here.
MsgResult<std::filesystem::path> app_data_dir();

// Creates the application data folder, with every missing parent, giving the folders it creates
// mode 0700 (an existing folder keeps its mode), and answers it. Failures:
// "Could not resolve app data dir: {error}" and "Could not create app data dir: {error}".
MsgResult<std::filesystem::path> ensure_app_data_dir();

// The file `name` in the sub-folder "brimvellion" of the application data folder. Nothing is
// created or checked. Failure: "Could not resolve app data dir: {error}".
MsgResult<std::filesystem::path> app_data_file(std::string_view name);

// Where the signed-in device session's metadata lives: app_data_file("device-session.json").
MsgResult<std::filesystem::path> device_session_file_path();

// The folder of the shipped resources: "../share/brimvellion" from the folder of the running
// executable (found through /proc/self/exe), so build/share/brimvellion for the programs in
// build/bin. Not checked for existence.
MsgResult<std::filesystem::path> resource_dir();

// The agent bridge script shipped with the application, "mcp-bridge/bridge.js" in the resource
// folder. Any entry at that path passes, a folder too; the script is neither read nor run.
// Failures: "Could not resolve bundled MCP bridge: {error}" and
// "Bundled MCP bridge not found: {path}" (the path as `display_path` shows it).
MsgResult<std::filesystem::path> shipped_bridge_script_path();

// The same, given the outcome of the resource folder lookup, so tests can lay out their own.
MsgResult<std::filesystem::path> shipped_bridge_script_path_in(
    const MsgResult<std::filesystem::path>& resources);

// ${XDG_CONFIG_HOME:-~/.config}; the variable counts only when it is absolute.
MsgResult<std::filesystem::path> config_home();

// The XDG user folder DOCUMENTS from ${XDG_CONFIG_HOME:-~/.config}/user-dirs.dirs; nullopt when
// it is not configured (or names the home folder itself, which is what xdg-user-dirs does when
// the folder is disabled).
std::optional<std::filesystem::path> documents_dir();

// Creates `path` with every missing parent, giving the folders it creates `mode`.
// Answers the errno of the first failure.
std::expected<void, int> create_dirs(const std::filesystem::path& path, unsigned mode = 0777);

}  // namespace brim::platform
