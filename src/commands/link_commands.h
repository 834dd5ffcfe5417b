// The commands that reach the desktop directly: opening a sign-in link in the browser, showing a
// file in the file manager, and the proxy that the environment names. Synchronous; every failure
// is one plain text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_env.h"

namespace brim::commands {

Outcome open_auth_url(const CommandEnv& env, const ArgReader& args);
Outcome reveal_in_folder(const CommandEnv& env, const ArgReader& args);
Outcome system_https_proxy(const CommandEnv& env, const ArgReader& args);

// Why `url` may not be handed to the browser, or nullopt when it may: only an http or https
// link with a host, and nothing in it that a handler could read as a second argument (white
// space, control characters). A sign-in link is never a file or a program.
std::optional<std::string> browser_link_refusal(std::string_view url);

// The canonical form of `path` for showing in the file manager: the path must be absolute and
// name an existing entry. Fails with the whole rejection ("Could not reveal item: ...").
MsgResult<std::filesystem::path> revealable_path(std::string_view path);

// The first of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set, valid UTF-8 and not
// blank, exactly as set (untrimmed); nullopt when none is.
std::optional<std::string> proxy_from_environment();

}  // namespace brim::commands
