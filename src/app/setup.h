// src/app: assembles the application's services for both front-ends (set-up, the command entry,
// the start of the agent endpoint); the GLib-backed platform pieces are in glib/.
//
// The part of the application's set-up step that needs no window: it checks the service base
// URL and builds the shared state that every front-end command receives.
//
// The headless command runner calls it at start, and the desktop shell calls it from its set-up
// step once the window exists; both then hand the AppState to the dispatcher. Call it once, on
// the user-interface thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/glib/libsecret_store.h"
#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/graph/core.h"
#include "platform/secret_store.h"
#include "skill_library/origins.h"

namespace brim {

// What a caller may change about the set-up step; every member has the production default.
struct SetupOptions {
  // How the core starts the generation observer and resumes pending work (unset: opening a
  // project takes up its unfinished generations).
  DesktopCoreOptions core;
  // Where the Skill Library fetches its catalog and bundles from, and its time limits. The
  // application keeps the fixed values; only the headless runner points them at a test server.
  SkillLibraryConfig skills;
  // Where the refresh token of the signed-in account is kept. Unset: the desktop's Secret
  // Service through libsecret, every call bounded by `keyring_timeout`. Tests pass an in-memory
  // store.
  std::shared_ptr<platform::SecretStore> secrets;
  std::chrono::milliseconds keyring_timeout = kDefaultKeyringTimeout;
  // The account provider's exchanges with the service.
  AccountProviderOptions account;
};

// In order:
//   1. reads PUBLIC_BRIMVELLION_API_URL (set and valid UTF-8, the empty value included) as the
//      override of the service origin, and checks the chosen origin;
//   2. builds the account provider over the checked base URL, with the credential store
//      (device-session.json and the secret store) and the account event sink, which sends every
//      account change to the front-end as "desktop-account-changed" through `app`;
//   3. builds the core event sink, which sends every change notice to the front-end as
//      "desktop-core-changed" through `app`;
//   4. starts the desktop core (and with it the generation observer, through `options.core`),
//      with the resume of pending generations as its hook unless `options.core` names another;
//   5. opens the Skill Library with `options.skills`.
// Fails with the text that stops the start: "invalid_base_url: {message}" before anything is
// built, or "skill_library_unavailable: could not resolve the application support directory"
// (the core is then released, and its observer threads end by themselves).
std::expected<AppState, std::string> setup_application_state(
    std::shared_ptr<commands::AppHandle> app, SetupOptions options = {});

// The program is ending (the headless runner's input ended, the application quits): the Skill
// Library's running catalog fetches and bundle downloads are cancelled, so that none holds the
// end until its own deadline; each call still gets its one reply (its download's failure), and
// a download asked for later fails at once. Other work keeps its own bounded waits. Any thread.
void cancel_downloads_at_exit(const AppState& state);

// What the process writes to standard error before it ends with exit status 101 when set-up
// fails: "Failed to setup app: error encountered during setup hook: {error}".
std::string setup_failure_message(std::string_view error);

// The exit status of a failed start.
inline constexpr int kSetupFailureExitCode = 101;

}  // namespace brim
