// The application's one piece of managed state, handed to every front-end command that takes
// the injected argument `state`.
//
// Built once by the set-up step and never changed afterwards; commands only read it and take new
// shares of the objects in it. Copies are cheap (three reference counts).
#pragma once

#include <memory>

namespace brim {

class DesktopCore;
class AccountProvider;
class SkillLibrary;

struct AppState {
  std::shared_ptr<DesktopCore> core;
  std::shared_ptr<AccountProvider> account;
  std::shared_ptr<SkillLibrary> skills;
};

}  // namespace brim
