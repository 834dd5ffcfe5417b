/*
 * Finds the user's folders from the environment and the password database, builds the
 * application's paths under them, and creates folders. `home_dir` is the fallback beneath
 * `app_data_dir` and `config_home`. `app_data_dir` feeds `ensure_app_data_dir` and
 * `app_data_file`, while `resource_dir` feeds the bridge script lookup. `documents_dir` parses
 * user-dirs.dirs against both home and config folders. `create_dirs` builds a path one component
 * at a time.
 */
#include "platform/folders.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/file_info.h"

namespace brim::platform {

namespace fs = std::filesystem;

MsgResult<fs::path> home_dir() {
  // An empty HOME is treated like an unset one.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd pwd {};
  struct passwd* result = nullptr;
  // If the entry's strings do not fit here, `getpwuid_r` fails with ERANGE and the error message
  // below is returned.
  char buf[4096];
  if (getpwuid_r(getuid(), &pwd, buf, sizeof buf, &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return std::unexpected(std::string("the home folder is not known (HOME is not set)"));
}

MsgResult<fs::path> app_data_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return fs::path(data) / kAppIdentifier;
  }
  ASSIGN_OR_RETURN(fs::path home, home_dir());
  return home / ".local" / "share" / kAppIdentifier;
}

MsgResult<fs::path> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Could not resolve app data dir: {}", dir.error()));
  if (auto made = create_dirs(*dir, 0700); !made) {
    return std::unexpected(
        fmt::format("Could not create app data dir: {}", os_error_text(made.error())));
  }
  return dir;
}

MsgResult<fs::path> app_data_file(std::string_view name) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Could not resolve app data dir: {}", dir.error()));
  // The "brimvellion" sub-folder is not made by `ensure_app_data_dir`: with XDG_DATA_HOME=/d and
  // name "x.json" this gives /d/com.brimvellion.desktop/brimvellion/x.json.
  return *dir / "brimvellion" / name;
}

MsgResult<fs::path> device_session_file_path() { return app_data_file("device-session.json"); }

MsgResult<fs::path> resource_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) {
    return std::unexpected(fmt::format("the location of the running program is not known: {}",
                                       ec ? os_error_text(ec.value()) : exe.string()));
  }
  // The link names the executable with every link resolved, so its folder's parent is exact.
  return exe.parent_path().parent_path() / "share" / "brimvellion";
}

MsgResult<fs::path> shipped_bridge_script_path() {
  return shipped_bridge_script_path_in(resource_dir());
}

MsgResult<fs::path> shipped_bridge_script_path_in(const MsgResult<fs::path>& resources) {
  if (!resources) {
    return std::unexpected(
        fmt::format("Could not resolve bundled MCP bridge: {}", resources.error()));
  }
  fs::path script = *resources / "mcp-bridge" / "bridge.js";
  // `stat` follows links, so a link to an existing entry also passes.
  if (struct stat st{}; ::stat(script.c_str(), &st) != 0) {
    return std::unexpected("Bundled MCP bridge not found: " + display_path(script));
  }
  return script;
}

MsgResult<fs::path> config_home() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    return fs::path(config);
  }
  ASSIGN_OR_RETURN(fs::path home, home_dir());
  return home / ".config";
}

std::optional<fs::path> documents_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto config = config_home();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  std::optional<fs::path> found;
  // Every matching line overwrites `found`, so the last valid line wins.
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=";
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(kKey)) continue;
    l.remove_prefix(kKey.size());
    // The value must be quoted; an unquoted or lone quote line is skipped.
    if (l.size() < 2 || l.front() != '"') continue;
    const auto close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string value;
    for (std::size_t i = 1; i < close; ++i) {
      if (l[i] == '\\' && i + 1 < close) ++i;
      value.push_back(l[i]);
    }
    fs::path p;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // With HOME=/home/u, "$HOME/Documents" drops its first five characters and becomes
      // /home/u/Documents.
      p = fs::path(home->string() + value.substr(5));
    } else if (!value.empty() && value.front() == '/') {
      p = value;
    } else {
      // Relative values and values starting with other variables are ignored.
      continue;
    }
    found = p;
  }
  // "$HOME" and "$HOME/" both name the home folder itself.
  const auto normal = [](const fs::path& path) {
    fs::path n = path.lexically_normal();
    // "/home/u/" normalizes with an empty filename, so its parent "/home/u" is used, while the
    // root "/" stays itself.
    return n.has_filename() || n == n.root_path() ? n : n.parent_path();
  };
  if (found && normal(*found) == normal(*home)) return std::nullopt;
  return found;
}

std::expected<void, int> create_dirs(const fs::path& path, unsigned mode) {
  // An embedded NUL would silently cut the path short at `c_str`.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  // Mostly the folder is there already: one look settles that.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path current;
  // Components of /a/b are "/", "a", "b", so "/", "/a" and "/a/b" are tried in turn; existing ones
  // fail with EEXIST.
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return std::unexpected(err);
    struct stat st {};
    // `stat` follows links, so a link to a folder counts as an existing folder.
    if (::stat(current.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  }
  return {};
}

}  // namespace brim::platform
