#include "app/setup.h"

#include <fmt/format.h>

#include "app/api_origin.h"
#include "app/shared_services.h"
#include "common/json_writer.h"
#include "desktop_core/generation/resume.h"
#include "desktop_core/graph/core_event.h"

namespace brim {

namespace {

// Sends the core's change notices to the front-end. Called on the thread of the operation that
// made the change; the application handle orders the event before that thread's later replies.
class FrontEndCoreEventSink : public CoreEventSink {
 public:
  explicit FrontEndCoreEventSink(std::shared_ptr<commands::AppHandle> app) : app_(std::move(app)) {}

  void emit(DesktopCoreChange change) override {
    app_->emit_event("desktop-core-changed", json::to_compact(change_to_json(change)));
  }

 private:
  std::shared_ptr<commands::AppHandle> app_;
};

// Sends the account provider's changes to the front-end. Called on the thread of the account
// operation with the provider's session gate held: `emit_event` only queues, it never waits for
// the user-interface thread.
class FrontEndAccountEventSink : public AccountEventSink {
 public:
  explicit FrontEndAccountEventSink(std::shared_ptr<commands::AppHandle> app)
      : app_(std::move(app)) {}

  void emit_account_changed(const AccountSnapshot& snapshot) override {
    app_->emit_event("desktop-account-changed", account_snapshot_to_json(snapshot));
  }

 private:
  std::shared_ptr<commands::AppHandle> app_;
};

}  // namespace

std::expected<AppState, std::string> setup_application_state(
    std::shared_ptr<commands::AppHandle> app, SetupOptions options) {
  const auto override_url = api_url_override_from_environment();
  auto base_url = choose_api_base_url(override_url, /*use_local_origin=*/false);
  if (!base_url) return std::unexpected(std::move(base_url).error());

  std::shared_ptr<platform::SecretStore> secrets = std::move(options.secrets);
  if (!secrets) secrets = std::make_shared<LibsecretStore>(options.keyring_timeout);
  auto account = std::make_shared<AccountProvider>(
      *base_url, std::make_shared<CredentialStore>(std::move(secrets)),
      std::make_shared<FrontEndAccountEventSink>(app), std::move(options.account));
  auto events = std::make_shared<FrontEndCoreEventSink>(app);
  // Opening a project takes up its unfinished generations.
  if (!options.core.resume_pending) options.core.resume_pending = resume_generation_jobs;
  auto core = start_desktop_core(*base_url, account, std::move(events), /*pinned=*/false,
                                 std::move(options.core));

  auto skills = open_skill_library(std::move(options.skills));
  if (!skills) return std::unexpected(skill_error_text(skills.error()));

  return AppState{std::move(core), std::move(account), std::move(*skills)};
}

void cancel_downloads_at_exit(const AppState& state) {
  if (state.skills) state.skills->cancel_downloads();
}

std::string setup_failure_message(std::string_view error) {
  return fmt::format("Failed to setup app: error encountered during setup hook: {}", error);
}

}  // namespace brim
