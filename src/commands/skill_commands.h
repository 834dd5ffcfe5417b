// The Skill Library commands: the public catalog, installing, listing and removing installed
// Skills. All are background commands; a library error rejects with "{code}: {message}".
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

// Background (label "Skill catalog"): the validated public catalog as compact JSON.
Outcome skill_hub_catalog(const CommandEnv& env, const ArgReader& args);
// Background (label "Skill install"): takes `skillKey` (any string, passed on unchanged) and
// answers the new installed entry.
Outcome skill_install(const CommandEnv& env, const ArgReader& args);
// Background (label "Skill list"): the installed Skills as a JSON array, by `skillKey`.
Outcome skill_list_installed(const CommandEnv& env, const ArgReader& args);
// Background (label "Skill removal"): takes `skillKey` (any string, passed on unchanged) and
// answers the Skills that remain.
Outcome skill_remove(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
