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
// Background (label "Import preview").
Outcome gallery_import_preview(const CommandEnv& env, const ArgReader& args);
// Background (label "Import batch"): checks the registration and opens the project's assets to
// the web view before the batch starts; sends "gallery-import-progress" as the batch advances.
Outcome gallery_import_batch(const CommandEnv& env, const ArgReader& args);

Outcome gallery_cancel_import(const CommandEnv& env, const ArgReader& args);

Outcome gallery_resolve_asset_path(const CommandEnv& env, const ArgReader& args);
Outcome core_set_gallery_membership(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
