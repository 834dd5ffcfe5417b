// The shared objects that the set-up step builds besides the desktop core: the account session
// (`AccountProvider`, src/desktop_core/credentials) and the Skill Library (`SkillLibrary`,
// `SkillError`, `open_skill_library`, `skill_error_text`, src/skill_library).
//
// Both are shared by reference counting: `AppState` holds one share of each, and the desktop
// core holds the account too.
#pragma once

#include "desktop_core/credentials/account_provider.h"
#include "skill_library/library.h"
#include "skill_library/skill_error.h"
