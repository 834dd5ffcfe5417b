/*
 * Routes one front-end call: names starting with "plugin:" go whole to the plug-in handler, and
 * any other name that `invoke_handler_entry` does not handle is rejected with the not-found text.
 */
#include "app/bridge.h"

#include <fmt/format.h>

#include "commands/dispatch.h"

namespace brim {

std::string plugin_not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

void refuse_plugin_call(commands::Invocation call) {
  call.responder.reject(plugin_not_allowed_text(call.name));
}

void answer_front_end_call(const commands::CommandEnv& env, commands::Invocation call,
                           const PluginHandler& plugins) {
  if (call.name.starts_with(kPluginPrefix)) {
    plugins(std::move(call));
    return;
  }
  if (!commands::invoke_handler_entry(env, call)) {
    call.responder.reject(commands::command_not_found_text(call.name));
  }
}

}  // namespace brim
