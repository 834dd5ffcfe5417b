// The Gallery commands: the cross-project view of Gallery assets. Searching, previewing and
// running import batches are background commands; cancelling a batch, resolving a registered
// project's asset and changing Gallery membership are synchronous.
//
// Before the core touches a project that a request names, the command checks that the project
// is registered and opens its assets folder to the web view.
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

// Background (label "Gallery search"): reads the registry on its own job, then searches.
Outcome gallery_search(const CommandEnv& env, const ArgReader& args);

Outcome gallery_resolve_asset_path(const CommandEnv& env, const ArgReader& args);
Outcome core_set_gallery_membership(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
