// What the application's command bridge does with one front-end call before and after the
// dispatcher: plug-in commands ("plugin:{plugin}|{command}") go to the plug-in handler, every
// other name to `invoke_handler_entry`, and a name that the dispatcher does not know is refused
// with "Command {name} not found".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/command_env.h"
#include "commands/invocation.h"

namespace brim {

// Answers a plug-in call (checking the front-end's permissions first).
using PluginHandler = std::function<void(commands::Invocation call)>;

void answer_front_end_call(const commands::CommandEnv& env, commands::Invocation call,
                           const PluginHandler& plugins);

// A plug-in handler for a process without the window "main": every plug-in call is refused, as
// the front-end's permissions grant plug-in commands to that window only.
void refuse_plugin_call(commands::Invocation call);

// "Command {name} not allowed by ACL".
std::string plugin_not_allowed_text(std::string_view name);

inline constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace brim
