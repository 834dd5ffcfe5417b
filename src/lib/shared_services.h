// The account session and the Skill Library in the form the set-up step builds them today.
//
// Both are shared by reference counting: `AppState` holds one share of each, and the desktop
// core holds the account too. For now the account keeps only the checked service base URL; its
// operations arrive with the account commands, which replace this class. The Skill Library
// (`SkillLibrary`, `SkillError`, `open_skill_library`, `skill_error_text`) lives in
// src/skill_library.
#pragma once

#include <string>

#include "skill_library/library.h"
#include "skill_library/skill_error.h"

namespace brim {

class AccountProvider {
 public:
  explicit AccountProvider(std::string base_url) : base_url_(std::move(base_url)) {}

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
};

}  // namespace brim
