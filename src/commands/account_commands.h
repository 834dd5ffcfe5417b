// The account commands: the account snapshot, the install of the device session that the
// front-end hands over after the browser sign-in, and sign-out. All three are background commands
// over `state.account`; each answers the `AccountSnapshot` as JSON, and an account error rejects
// with "{code}: {message}". The provider announces account changes itself.
#pragma once

#include "commands/command_env.h"

namespace brim::commands {

// Background (label "account snapshot").
Outcome core_account_snapshot(const CommandEnv& env, const ArgReader& args);
// Background (label "account installation"): takes `session` (an InstalledDeviceSession).
Outcome core_account_install(const CommandEnv& env, const ArgReader& args);
// Background (label "account logout").
Outcome core_account_logout(const CommandEnv& env, const ArgReader& args);

}  // namespace brim::commands
