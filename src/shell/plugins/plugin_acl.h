// The front-end's permissions for plug-in commands ("plugin:{plugin}|{command}"): the resolved
// table of allowed commands, who may call them, and the opener's URL scope.
//
// A call is allowed only when its command is in the table, it comes from the window "main", and
// the requesting document is the application's own embedded content (brimapp://localhost/).
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brim::shell {

// Who is asking: the window's label, the URL of the requesting document and its bridge token.
struct PluginCaller {
  std::string window;
  std::string url;
  std::string page;
};

// Every allowed plug-in command, by its full name ("plugin:dialog|open").
std::span<const std::string_view> allowed_plugin_commands();

// Why `name` may not run for `caller` ("Command {name} not allowed by ACL"), or nullopt when it
// may.
std::optional<std::string> plugin_call_refusal(std::string_view name, const PluginCaller& caller);

// True when `url` matches one of the opener's allowed patterns: "mailto:*", "tel:*", "http://*"
// and "https://*".
bool opener_scope_allows(std::string_view url);

// "Not allowed to open url {url}".
std::string url_not_allowed_text(std::string_view url);

}  // namespace brim::shell
