// The framework's path operations: the user's and the application's folders, and the pure path
// operations of path_ops.h.
#include <glib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "common/json_writer.h"
#include "platform/process_image.h"
#include "shell/plugins/path_ops.h"
#include "shell/plugins/plugins.h"

namespace brim::shell {

namespace fs = std::filesystem;

namespace {

// A null from GLib, for a user folder that isn't configured, becomes nullopt.
std::optional<fs::path> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return fs::path(dir);
}

// The folder a front-end directory number names; nullopt for one this system does not have.
std::optional<fs::path> base_directory(int number, const std::string& identifier) {
  // All four base folders are read on every call, whichever number is asked for.
  const fs::path home = g_get_home_dir();
  const fs::path cache = g_get_user_cache_dir();
  const fs::path config = g_get_user_config_dir();
  const fs::path data = g_get_user_data_dir();
  switch (number) {
    case 1:
      return special(G_USER_DIRECTORY_MUSIC);
    case 2:
      return cache;
    case 3:
      return config;
    case 4:
    // Numbers 4 and 5 give the same folder, as do 14 and 15; numbers 13 to 17 put the identifier
    // under a base folder.
    case 5:
      return data;
    case 6:
      return special(G_USER_DIRECTORY_DOCUMENTS);
    case 7:
      return special(G_USER_DIRECTORY_DOWNLOAD);
    case 8:
      return special(G_USER_DIRECTORY_PICTURES);
    case 9:
      return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case 10:
      return special(G_USER_DIRECTORY_VIDEOS);
    case 11: {
      // The resource folder beside the executable: <prefix>/share/brimvellion.
      auto executable = platform::current_executable_path();
      if (!executable) return std::nullopt;
      return executable->parent_path().parent_path() / "share" / "brimvellion";
    }
    case 12:
      return fs::path(g_get_tmp_dir());
    case 13:
      return config / identifier;
    case 14:
    case 15:
      return data / identifier;
    case 16:
      return cache / identifier;
    case 17:
      return data / identifier / "logs";
    case 18:
      return special(G_USER_DIRECTORY_DESKTOP);
    case 19:
      return home / ".local" / "bin";
    case 20:
      return data / "fonts";
    case 21:
      return home;
    case 22: {
      const char* runtime = g_getenv("XDG_RUNTIME_DIR");
      // An unset or empty variable counts as absent.
      if (!runtime || !*runtime) return std::nullopt;
      return fs::path(runtime);
    }
    case 23:
      return special(G_USER_DIRECTORY_TEMPLATES);
    // Any number outside 1 to 23 names no folder.
    default:
      return std::nullopt;
  }
}

// Quotes and escapes text into a JSON string literal, the form every text answer below takes.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

fs::path working_folder() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  // Falls back to "/" when the current directory can't be read.
  return error ? fs::path("/") : cwd;
}

}  // namespace

// The lambda's outer error rejects the call; its empty inner optional means the command isn't
// handled here, so false lets the caller refuse it; its text is the JSON answer.
bool PathPlugin::handle(std::string_view command, commands::Invocation& call, const PluginCaller&) {
  const commands::ArgReader args(command, call.payload);
  auto run = [&]() -> MsgResult<std::optional<std::string>> {
    if (command == "resolve_directory") {
      ASSIGN_OR_RETURN(double number, args.number("directory"));
      ASSIGN_OR_RETURN(auto path, args.optional_text("path"));
      auto base = base_directory(static_cast<int>(number), identifier_);
      // The cast truncates, so 2.5 would find folder 2; the floor check rejects it, as it does any
      // number with no folder.
      if (std::floor(number) != number || !base) {
        return std::unexpected(std::string("unknown path"));
      }
      fs::path out = *base;
      // An absolute path replaces the base folder, since operator/= starts afresh on one.
      if (path) out /= *path;
      return json_text(normalize_path(out.string()));
    }
    if (command == "resolve" || command == "join") {
      ASSIGN_OR_RETURN(auto paths, args.text_list("paths"));
      return json_text(command == "join" ? join_paths(paths)
                                         : resolve_paths(paths, working_folder()));
    }
    if (command == "normalize") {
      ASSIGN_OR_RETURN(auto path, args.text("path"));
      return json_text(normalize_path(path));
    }
    if (command == "dirname" || command == "extname") {
      ASSIGN_OR_RETURN(auto path, args.text("path"));
      ASSIGN_OR_RETURN(auto out, command == "dirname" ? path_dirname(path) : path_extname(path));
      return json_text(out);
    }
    if (command == "basename") {
      ASSIGN_OR_RETURN(auto path, args.text("path"));
      ASSIGN_OR_RETURN(auto ext, args.optional_text("ext"));
      ASSIGN_OR_RETURN(auto out, path_basename(path, ext));
      return json_text(out);
    }
    if (command == "is_absolute") {
      ASSIGN_OR_RETURN(auto path, args.text("path"));
      // A bare, unquoted true or false is already the JSON answer.
      return std::string(path_is_absolute(path) ? "true" : "false");
    }
    return std::optional<std::string>();
  };
  auto answer = run();
  if (!answer) {
    call.responder.reject(std::move(answer).error());
    return true;
  }
  if (!*answer) return false;
  call.responder.resolve(std::move(**answer));
  return true;
}

}  // namespace brim::shell
