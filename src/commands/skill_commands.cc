/*
 * Each command takes the skill library state from the environment, runs one library operation on
 * it, and answers either compact JSON of the result or a rejection built from the library's error.
 * Commands that need a key read the "skillKey" text first, so a missing or unreadable argument
 * rejects before the library is touched.
 */
#include "commands/skill_commands.h"

#include "skill_library/download.h"
#include "skill_library/install.h"
#include "skill_library/installed_skills.h"

namespace brim::commands {

namespace {

// Every library failure in this file goes through here, so all four commands reject with the same
// text form.
std::unexpected<std::string> reject(const SkillError& error) {
  return std::unexpected(skill_error_text(error));
}

}  // namespace

Outcome skill_hub_catalog(const CommandEnv& env, const ArgReader&) {
  auto catalog = fetch_skill_catalog(*env.state.skills);
  if (!catalog) return reject(catalog.error());
  return serialize_skill_catalog_result(*catalog);
}

Outcome skill_install(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string skill_key, args.text("skillKey"));
  auto installed = install_skill(*env.state.skills, skill_key);
  if (!installed) return reject(installed.error());
  // Installation answers a single entry through a CompactWriter, whereas listing and removal
  // answer the whole installed list.
  CompactWriter out;
  serialize_installed_skill_compact(out, *installed);
  return out.take();
}

Outcome skill_list_installed(const CommandEnv& env, const ArgReader&) {
  auto skills = list_installed_skills(*env.state.skills);
  if (!skills) return reject(skills.error());
  return installed_skills_compact(*skills);
}

Outcome skill_remove(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string skill_key, args.text("skillKey"));
  auto remaining = remove_installed_skill(*env.state.skills, skill_key);
  if (!remaining) return reject(remaining.error());
  return installed_skills_compact(*remaining);
}

}  // namespace brim::commands
