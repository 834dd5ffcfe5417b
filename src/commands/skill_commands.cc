#include "commands/skill_commands.h"

#include "skill_library/installed_skills.h"

namespace brim::commands {

namespace {

std::unexpected<std::string> reject(const SkillError& error) {
  return std::unexpected(skill_error_text(error));
}

}  // namespace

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
