/*
 * Each command makes one call on the shared account provider and passes its result through reply,
 * which answers the snapshot as JSON or rejects with the provider's error.
 */
#include "commands/account_commands.h"

#include "commands/records.h"
#include "desktop_core/credentials/account_provider.h"

namespace brim::commands {

namespace {

Outcome reply(const Result<AccountSnapshot>& snapshot) {
  if (!snapshot) return reject(snapshot.error());
  return account_snapshot_to_json(*snapshot);
}

}  // namespace

Outcome core_account_snapshot(const CommandEnv& env, const ArgReader&) {
  return reply(env.state.account->load_account_snapshot());
}

Outcome core_account_install(const CommandEnv& env, const ArgReader& args) {
  // A missing or malformed "session" argument returns early, and the provider is never called.
  ASSIGN_OR_RETURN(InstalledDeviceSession session, read_installed_session_arg(args, "session"));
  return reply(env.state.account->install_account_session(std::move(session)));
}

Outcome core_account_logout(const CommandEnv& env, const ArgReader&) {
  return reply(env.state.account->logout_account());
}

}  // namespace brim::commands
