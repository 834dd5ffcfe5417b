// The Skill Library commands that work on the installed index: listing and removing installed
// Skills. Both are background commands; a library error rejects with "{code}: {message}".
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

// Background (label "Skill list"): the installed Skills as a JSON array, by `skillKey`.
Outcome skill_list_installed(const CommandEnv& env, const ArgReader& args);
// Background (label "Skill removal"): takes `skillKey` (any string, passed on unchanged) and
// answers the Skills that remain.
Outcome skill_remove(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
