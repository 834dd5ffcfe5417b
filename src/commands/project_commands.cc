#include "commands/project_commands.h"

#include <fmt/format.h>

#include "desktop_core/graph/projects.h"
#include "desktop_core/graph/reading.h"
#include "platform/file_info.h"
#include "storage/assets.h"
#include "storage/registry.h"

namespace brim::commands {

namespace {

// After the core made `project` the active one: open its assets to the web view, then put it
// first in the registry. Either failure is the reply; what succeeded before stays.
Outcome publish_opened_project(const CommandEnv& env, const Project& project) {
  if (auto scope = allow_project_asset_scope(env.app->asset_scope(), project.path); !scope) {
    return reject(std::move(scope).error());
  }
  if (auto remembered = remember_recent_project(project); !remembered) {
    return reject(std::move(remembered).error());
  }
  return project_compact_text(project);
}

}  // namespace

Outcome ping(const CommandEnv&, const ArgReader&) {
  return fmt::format(R"({{"ok":true,"shell":"{}"}})", kShellWord);
}

Outcome query_graph(const CommandEnv& env, const ArgReader&) {
  auto active = active_project(*env.state.core);
  if (!active) return reject(active.error());
  if (!*active) return reject("No project is open.");
  // The state lock is not held between the two steps: another caller may close or switch the
  // project in between, which the read answers with its own error.
  auto graph = read_project_graph(*env.state.core, (*active)->path);
  if (!graph) return reject(graph.error());
  return frontend_json(*graph);
}

Outcome default_projects_dir(const CommandEnv&, const ArgReader&) {
  auto folder = resolve_default_projects_dir();
  if (!folder) return reject(std::move(folder).error());
  return json_string(platform::display_path(*folder));
}

Outcome create_project(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string parent_dir, args.text("parentDir"));
  ASSIGN_OR_RETURN(std::string name, args.text("name"));
  auto project = create_or_recover_project(env.state.core, parent_dir, name, std::nullopt);
  if (!project) return reject(project.error());
  return publish_opened_project(env, *project);
}

Outcome open_project(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string folder_path, args.text("folderPath"));
  auto project = open_project_at(env.state.core, folder_path);
  if (!project) return reject(project.error());
  return publish_opened_project(env, *project);
}

Outcome close_project(const CommandEnv& env, const ArgReader&) {
  if (auto closed = close_active_project(*env.state.core); !closed) return reject(closed.error());
  return std::string(kNullJson);
}

Outcome list_projects(const CommandEnv&, const ArgReader&) {
  auto entries = list_recent_projects();
  if (!entries) return reject(std::move(entries).error());
  return recent_entries_compact(*entries);
}

Outcome remove_recent(const CommandEnv&, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string path, args.text("path"));
  auto entries = remove_recent_project(path);
  if (!entries) return reject(std::move(entries).error());
  return recent_entries_compact(*entries);
}

Outcome core_active_project(const CommandEnv& env, const ArgReader&) {
  auto active = active_project(*env.state.core);
  if (!active) return reject(active.error());
  if (!*active) return std::string(kNullJson);
  return project_compact_text(**active);
}

}  // namespace brim::commands
