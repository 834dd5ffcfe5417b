// The node and canvas commands: creating, importing, deleting and updating nodes of the open
// project, its viewport, its asset files and exports. Synchronous; each makes one call into the
// desktop core, which checks, changes and announces everything.
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

Outcome core_create_node(const CommandEnv& env, const ArgReader& args);
Outcome core_import_file(const CommandEnv& env, const ArgReader& args);
Outcome core_delete_node(const CommandEnv& env, const ArgReader& args);
Outcome core_delete_nodes(const CommandEnv& env, const ArgReader& args);
Outcome update_node_fields(const CommandEnv& env, const ArgReader& args);
Outcome update_node_position(const CommandEnv& env, const ArgReader& args);
Outcome update_node_positions(const CommandEnv& env, const ArgReader& args);
Outcome update_node_preview_meta(const CommandEnv& env, const ArgReader& args);
Outcome update_project_viewport(const CommandEnv& env, const ArgReader& args);
Outcome resolve_asset_path(const CommandEnv& env, const ArgReader& args);
Outcome export_nodes(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
