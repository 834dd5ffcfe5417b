#include "shell/plugins/plugin_acl.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/bridge.h"
#include "common/utf8.h"
#include "shell/web/schemes.h"

namespace brim::shell {

namespace {

constexpr std::string_view kMainWindow = "main";

// The framework's default set for its own facilities (queries of the window and the web view,
// events, application information, path operations) and the commands granted to the added
// plug-ins one by one.
constexpr std::array kAllowed = std::to_array<std::string_view>({
    // events
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // application information
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    // path operations
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // window queries, and toggling maximisation
    "plugin:window|title",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|scale_factor",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximized",
    "plugin:window|is_minimized",
    "plugin:window|is_focused",
    "plugin:window|is_visible",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|theme",
    "plugin:window|toggle_maximize",
    // the web view
    "plugin:webview|toggle_devtools",
    // the added plug-ins
    "plugin:deep-link|get_current",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
});

}  // namespace

std::span<const std::string_view> allowed_plugin_commands() { return kAllowed; }

std::optional<std::string> plugin_call_refusal(std::string_view name, const PluginCaller& caller) {
  const bool listed = std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
  const bool own_content = caller.url.starts_with(kAppUrlPrefix);
  if (listed && caller.window == kMainWindow && own_content) return std::nullopt;
  return plugin_not_allowed_text(name);
}

bool opener_scope_allows(std::string_view url) {
  // The scheme is matched without regard to case, as a URL's scheme is.
  for (std::string_view pattern : {"mailto:", "tel:", "http://", "https://"}) {
    if (starts_with_ascii_ci(url, pattern)) return true;
  }
  return false;
}

std::string url_not_allowed_text(std::string_view url) {
  return fmt::format("Not allowed to open url {}", url);
}

}  // namespace brim::shell
