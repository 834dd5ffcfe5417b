// Lets GoogleTest print a SkillError as its text instead of its bytes.
#pragma once

#include <ostream>

#include "skill_library/skill_error.h"

namespace brim {

inline void PrintTo(const SkillError& error, std::ostream* out) {
  *out << error.code << ": " << error.message;
}

}  // namespace brim
