// The Skill tools: read access to the installed Skills. Nothing is installed, removed or run.
#include "mcp_endpoint/tools.h"
#include "skill_library/installed_skills.h"
#include "skill_library/skill_file.h"

namespace brim::mcp {

namespace {

// The library's error with both texts unchanged.
std::unexpected<CoreError> skill_tool_failure(SkillError error) {
  return std::unexpected(CoreError{std::move(error.code), std::move(error.message)});
}

}  // namespace

ToolOutcome list_skills_tool(const McpEndpointServer& server) {
  std::shared_ptr<SkillLibrary> library = server.skills;
  return run_tool_job(skill_codes::kLibraryUnavailable,
                      "Skill list stopped unexpectedly: ", [&]() -> ToolOutcome {
                        auto skills = list_installed_skills(*library);
                        if (!skills) return skill_tool_failure(std::move(skills).error());
                        nlohmann::json values = nlohmann::json::array();
                        for (const auto& skill : *skills) {
                          values.push_back(serialize_installed_skill_value(skill));
                        }
                        return json_value_result({{"skills", std::move(values)}});
                      });
}

ToolOutcome read_skill_tool(const McpEndpointServer& server, ReadSkillArgs args) {
  std::shared_ptr<SkillLibrary> library = server.skills;
  return run_tool_job(
      skill_codes::kLibraryUnavailable, "Skill read stopped unexpectedly: ", [&]() -> ToolOutcome {
        // No path stays no path: the library reads SKILL.md then.
        std::optional<std::string_view> path;
        if (args.path) path = *args.path;
        auto file = read_skill_file(*library, args.skill_key, path);
        if (!file) return skill_tool_failure(std::move(file).error());
        return json_value_result_of([&] { return skill_file_content_value(*file); });
      });
}

}  // namespace brim::mcp
