/*
 * Opens the Skill Library in a skills folder under the application data directory, and formats a
 * Skill error as "code: message".
 */
#include "lib/shared_services.h"

#include <fmt/format.h>

#include "platform/folders.h"

namespace brim {

std::expected<SkillLibrary, SkillError> open_skill_library() {
  auto data = platform::app_data_dir();
  // Without a data directory no library is built.
  if (!data) {
    return std::unexpected(SkillError{"skill_library_unavailable",
                                      "could not resolve the application support directory"});
  }
  return SkillLibrary(*data / "skills");
}

std::string skill_error_text(const SkillError& error) {
  return fmt::format("{}: {}", error.code, error.message);
}

}  // namespace brim
