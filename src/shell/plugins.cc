/*
 * Implements the plug-ins that answer with code of their own and the routing of
 * "plugin:{name}|{command}" calls. `AppInfoPlugin` answers from its stored strings, and
 * `DeepLinkPlugin` records links found in launch arguments. `PluginSet::answer` splits the call
 * name and offers it to the plug-ins in order.
 */
#include "shell/plugins.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "lib/bridge.h"
#include "shell/deep_links.h"

namespace brim::shell {

bool AppInfoPlugin::handle(std::string_view command, commands::Invocation& call) {
  // Only "name" and "version" pick a field; any other command leaves `value` null and is declined.
  const std::string* value = command == "name"      ? &product_name_
                             : command == "version" ? &version_
                                                    : nullptr;
  if (!value) return false;
  std::string text;
  json::append_quoted(text, *value);
  call.responder.resolve(std::move(text));
  return true;
}

void DeepLinkPlugin::start(const std::vector<std::string>& arguments) {
  // Arguments without a link leave `current_` as it was.
  if (auto link = deep_link_in_arguments(arguments, schemes_)) current_ = {std::move(*link)};
}

void DeepLinkPlugin::handle_arguments(const std::vector<std::string>& arguments) {
  auto link = deep_link_in_arguments(arguments, schemes_);
  if (!link) return;
  // The list becomes this one link, and it is announced as a one-element JSON array. Without an
  // emitter it is only stored.
  current_ = {*link};
  if (emit_) emit_(kNewUrlEvent, json::to_compact(nlohmann::json::array({*link})));
}

std::vector<std::string_view> PluginSet::names() const {
  std::vector<std::string_view> names;
  for (const auto& plugin : plugins_) names.push_back(plugin->name());
  return names;
}

void PluginSet::answer(commands::Invocation call) const {
  // Assumes the name starts with `kPluginPrefix`.
  std::string_view rest = std::string_view(call.name).substr(kPluginPrefix.size());
  const auto bar = rest.find('|');
  if (bar != std::string_view::npos) {
    const std::string_view plugin_name = rest.substr(0, bar);
    const std::string_view command = rest.substr(bar + 1);
    for (const auto& plugin : plugins_) {
      // The first plug-in with this name that handles the call wins. A name without '|' and a
      // command that no plug-in takes are both refused.
      if (plugin->name() == plugin_name && plugin->handle(command, call)) return;
    }
  }
  refuse_plugin_call(std::move(call));
}

}  // namespace brim::shell
