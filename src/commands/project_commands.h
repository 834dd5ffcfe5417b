// The project and registry commands: liveness, the default workspace, creating, opening and
// closing projects, the open project and its graph, and the registry of known projects.
// Synchronous; they run on the user-interface thread.
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

// The word `ping` answers under "shell": the web-view framework the window is built on.
inline constexpr std::string_view kShellWord = "webkitgtk";

Outcome ping(const CommandEnv& env, const ArgReader& args);
Outcome query_graph(const CommandEnv& env, const ArgReader& args);
Outcome default_projects_dir(const CommandEnv& env, const ArgReader& args);
Outcome create_project(const CommandEnv& env, const ArgReader& args);
Outcome open_project(const CommandEnv& env, const ArgReader& args);
Outcome close_project(const CommandEnv& env, const ArgReader& args);
Outcome list_projects(const CommandEnv& env, const ArgReader& args);
Outcome remove_recent(const CommandEnv& env, const ArgReader& args);
Outcome core_active_project(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
