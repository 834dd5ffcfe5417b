/*
 * Formats a SkillError as its code, a colon and space, then its message.
 */
#include "skill_library/skill_error.h"

namespace brim {

std::string skill_error_text(const SkillError& error) {
  std::string text;
  text.reserve(error.code.size() + 2 + error.message.size());
  text += error.code;
  text += ": ";
  text += error.message;
  return text;
}

}  // namespace brim
