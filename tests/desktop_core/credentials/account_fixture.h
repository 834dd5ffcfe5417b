// An account provider over the fake service, an in-memory keyring and a temporary home, with a
// desktop core around it for the credential guard.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/graph/core_fixture.h"
#include "support/fake_service.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace brim::testing {

// Records every snapshot handed to emit_account_changed. take() returns the ones seen since the
// last take and empties the list, so a test reads only the announcements of its own step.
class RecordingAccountSink : public AccountEventSink {
 public:
  void emit_account_changed(const AccountSnapshot& snapshot) override {
    std::lock_guard lock(mutex_);
    snapshots_.push_back(snapshot);
  }
  std::vector<AccountSnapshot> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(snapshots_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<AccountSnapshot> snapshots_;
};

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() { restart(); }

  // A new provider and core over the same stored session, as after a restart of the program.
  void restart() {
    // Replacing provider_ and core_ drops their in-memory session while home_, fake_, secrets_ and
    // store_ persist, so the new provider finds only what was stored.
    AccountProviderOptions options;
    // Half a second, short enough that the test with a three-second revoke answer shows a logout
    // not waiting on it.
    options.revoke_timeout = std::chrono::milliseconds(500);
    provider_ = std::make_shared<AccountProvider>(fake_.base_url(), store_, sink_, options);
    DesktopCoreOptions core_options;
    core_options.spawn_observer = nullptr;
    core_ = start_desktop_core(fake_.base_url(), provider_, std::make_shared<RecordingSink>(),
                               false, core_options);
  }

  // The session the fake service issued.
  InstalledDeviceSession issued() const {
    // A copy of the service state at the time of the call, so later update_state calls leave the
    // returned session unchanged.
    const FakeServiceState state = fake_.state();
    return InstalledDeviceSession{fake_.base_url(),         state.user_id,
                                  state.email,              state.device_session_id,
                                  state.access_expires_at,  state.access_token,
                                  state.refresh_token};
  }

  // Installs the issued session, which must verify.
  void sign_in() {
    auto snapshot = provider_->install_account_session(issued());
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // Drops the sign-in announcement so the test starts with an empty sink.
    sink_->take();
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests()) out.push_back(request.path);
    return out;
  }
  std::size_t count(std::string_view path) const { return fake_.requests_to(path).size(); }

  std::optional<std::string> stored_secret() const {
    return secrets_->secret(kCredentialService, credential_key(fake_.base_url()));
  }
  std::optional<DeviceSessionMetadata> stored_metadata() const {
    auto loaded = store_->load_device_session_record(fake_.base_url());
    // A load error fails the test here but still returns nullopt, the same as nothing stored.
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : std::nullopt;
  }

  FakeHome home_;
  FakeService fake_;
  // Declared before store_, which is built from it. Members are built in declaration order, and
  // provider_ and core_ are built only later, in the constructor body.
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<CredentialStore> store_ = std::make_shared<CredentialStore>(secrets_);
  std::shared_ptr<RecordingAccountSink> sink_ = std::make_shared<RecordingAccountSink>();
  std::shared_ptr<AccountProvider> provider_;
  std::shared_ptr<DesktopCore> core_;
};

inline nlohmann::json body_of(const FakeRequest& request) {
  // With exceptions off, nlohmann::json returns a discarded value for text that is not JSON
  // instead of throwing.
  return nlohmann::json::parse(request.body, nullptr, false);
}

}  // namespace brim::testing
