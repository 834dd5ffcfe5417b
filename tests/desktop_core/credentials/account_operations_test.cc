/*
 * Drives AccountProvider through installing, verifying, replacing and signing out of a device
 * session against the fake service, the in-memory keyring and the session file. A session is
 * checked locally first, then verified with a request to /v1/me. A verified session keeps its
 * refresh token in the keyring, its metadata marked validated and its access token in memory, and
 * it is announced to the sink. Refused installs and sign-outs revoke sessions through
 * /v1/auth/device/revoke, and account_epoch moves with each change of the in-memory account, which
 * several tests count.
 */
#include <gtest/gtest.h>

#include "desktop_core/credentials/account_fixture.h"

namespace brim {
namespace {

using testing::AccountTest;
using testing::body_of;
using testing::FakeAnswer;
using testing::FakeServiceState;

// With nothing stored, every query answers locally: no credential, a false current check, and a
// local-only snapshot whose JSON carries nulls. No request is made and nothing is announced.
TEST_F(AccountTest, AFreshProviderHasNoAccountAndAsksNothing) {
  EXPECT_EQ(provider_->account_epoch(), 0u);
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), std::nullopt);
  EXPECT_EQ(provider_->ensure_credential_current(fake_.base_url(), 0, "fake-access-token"), false);
  EXPECT_EQ(provider_->load_account_snapshot(), AccountSnapshot::local_only());
  EXPECT_EQ(account_snapshot_to_json(*provider_->load_account_snapshot()),
            R"({"mode":"local-only","userId":null,"email":null})");
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(AccountTest, InstallVerifiesTheSessionStoresItAndAnnouncesIt) {
  auto snapshot = provider_->install_account_session(issued());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const auto enabled = AccountSnapshot::enabled("user-1", "user@example.com");
  EXPECT_EQ(*snapshot, enabled);
  EXPECT_EQ(account_snapshot_to_json(enabled),
            R"({"mode":"account-enabled","userId":"user-1","email":"user@example.com"})");
  EXPECT_EQ(sink_->take(), std::vector{enabled});
  // Two steps from zero. An install whose verification fails stops at 1, and a rollback adds one
  // more.
  EXPECT_EQ(provider_->account_epoch(), 2u);

  // Exactly one request: the verification, with the new access token as a bearer header.
  ASSERT_EQ(paths(), std::vector<std::string>{"/v1/me"});
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer fake-access-token");
  EXPECT_EQ(stored_secret(), "fake-refresh-token");
  ASSERT_TRUE(stored_metadata());
  EXPECT_TRUE(stored_metadata()->validated);

  // The verified token is handed out from memory.
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), "fake-access-token");
  // True for the epoch and token just handed out; the request count below shows neither call
  // reached the service.
  EXPECT_EQ(provider_->ensure_credential_current(fake_.base_url(), 2, "fake-access-token"), true);
  EXPECT_EQ(provider_->load_account_snapshot(), enabled);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// Rows with a nullopt error must install after normalising: trailing slashes leave the base URL,
// and blanks including a no-break space leave the token. A base URL differing only in case counts
// as another backend, and a user id of blanks including an em space counts as missing. Any control
// character in the token is refused, such as the CR LF that would add a header.
TEST_F(AccountTest, InstallChecksTheSessionBeforeTouchingAnything) {
  struct Case {
    std::string name;
    std::function<void(InstalledDeviceSession&)> change;
    std::optional<CoreError> error;  // nullopt: installs
  };
  const std::vector<Case> cases = {
      {"base URL with trailing slashes", [](auto& s) { s.base_url += "///"; }, std::nullopt},
      {"access token with blanks around it",
       [](auto& s) { s.access_token = " \t" + s.access_token + "\u00a0"; }, std::nullopt},
      {"base URL in another case", [](auto& s) { s.base_url = "HTTP" + s.base_url.substr(4); },
       CoreError{"invalid_session", "device session belongs to a different backend"}},
      {"blank user id", [](auto& s) { s.user_id = " \u2003 "; },
       CoreError{"invalid_session", "device session omitted a required field"}},
      {"empty refresh token", [](auto& s) { s.refresh_token.clear(); },
       CoreError{"invalid_session", "device session omitted a required field"}},
      {"blank access token", [](auto& s) { s.access_token = "  "; },
       CoreError{"invalid_session", "device session omitted accessToken"}},
      {"access token with a line break in it",
       [](auto& s) { s.access_token += "\r\nX-Injected: 1"; },
       CoreError{"invalid_session", "access token contains control characters"}},
      {"access token with a control character", [](auto& s) { s.access_token += "\x01x"; },
       CoreError{"invalid_session", "access token contains control characters"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing out first means each row starts with nothing stored, whatever the row before it
    // installed.
    ASSERT_TRUE(provider_->logout_account());
    sink_->take();
    fake_.update_state([](FakeServiceState& s) { s.refresh_token = "fake-refresh-token"; });
    const std::size_t before = fake_.requests().size();
    InstalledDeviceSession session = issued();
    c.change(session);
    auto snapshot = provider_->install_account_session(session);
    if (c.error) {
      ASSERT_FALSE(snapshot);
      EXPECT_EQ(snapshot.error(), *c.error);
      // No request was made, so these checks run before the verification call.
      EXPECT_EQ(fake_.requests().size(), before);
      EXPECT_EQ(stored_secret(), std::nullopt);
      EXPECT_EQ(stored_metadata(), std::nullopt);
      EXPECT_TRUE(sink_->take().empty());
    } else {
      ASSERT_TRUE(snapshot) << snapshot.error().message;
      // Stored under the base URL without the trailing slashes.
      EXPECT_EQ(stored_metadata()->base_url, fake_.base_url());
      EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer fake-access-token");
      EXPECT_EQ(provider_->current_credential(fake_.base_url()), "fake-access-token");
    }
  }
}

// The service answers other-token with HTTP 401. The refused session, not the first one, is
// revoked, using its own id and refresh token.
TEST_F(AccountTest, ARefusedInstallRevokesTheNewSessionAndRestoresThePreviousOne) {
  sign_in();
  const std::uint64_t epoch = provider_->account_epoch();
  InstalledDeviceSession other{fake_.base_url(), "user-2",      "two@example.com", "ds-2",
                               "2031-01-01",     "other-token", "refresh-2"};
  auto refused = provider_->install_account_session(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (CoreError{"not_authenticated", "access token is not valid (HTTP 401)"}));

  auto revokes = fake_.requests_to("/v1/auth/device/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  // The body names only the device session and its refresh token, in this key order, and the
  // request carries no Authorization or Accept header.
  EXPECT_EQ(revokes[0].body, R"({"deviceSessionId":"ds-2","refreshToken":"refresh-2"})");
  EXPECT_EQ(revokes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(revokes[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(revokes[0].header("Accept"), std::nullopt);

  // The first account is back, in the store and in memory, and nothing was announced.
  EXPECT_EQ(stored_secret(), "fake-refresh-token");
  EXPECT_EQ(stored_metadata()->user_id, "user-1");
  EXPECT_TRUE(stored_metadata()->validated);
  // One step for putting the refused session into memory and one for rolling it back, as in the
  // identity-mismatch test.
  EXPECT_EQ(provider_->account_epoch(), epoch + 2);
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), "fake-access-token");
  EXPECT_TRUE(sink_->take().empty());

  // With nothing before it, a refused install leaves nothing behind.
  ASSERT_TRUE(provider_->logout_account());
  sink_->take();
  ASSERT_FALSE(provider_->install_account_session(other));
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_EQ(stored_metadata(), std::nullopt);
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), std::nullopt);
}

TEST_F(AccountTest, AnInstallWhoseIdentityDiffersIsRefused) {
  // The service reports the address with a capital U while the session says lower case. The
  // comparison is exact, so the install counts as a mismatch and the new session is revoked.
  fake_.update_state([](FakeServiceState& s) { s.email = "User@example.com"; });
  InstalledDeviceSession session = issued();
  session.email = "user@example.com";
  auto refused = provider_->install_account_session(session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (CoreError{"account_mismatch",
                                        "device session identity does not match its access "
                                        "credential"}));
  EXPECT_EQ(count("/v1/auth/device/revoke"), 1u);
  EXPECT_EQ(stored_metadata(), std::nullopt);
  EXPECT_EQ(provider_->account_epoch(), 2u);  // put into memory, then rolled back
}

TEST_F(AccountTest, AnInstallThatCannotBeVerifiedStaysUnvalidatedUntilARefresh) {
  // Verification answers 503, so the session cannot be checked. It is kept on disk unvalidated,
  // and it is neither revoked nor announced; the epoch moves only once.
  fake_.script("GET", "/v1/me", {FakeAnswer::error(503, "unavailable", "down for maintenance")});
  auto failed = provider_->install_account_session(issued());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (CoreError{"auth_unavailable", "down for maintenance (HTTP 503)"}));
  EXPECT_EQ(provider_->load_account_snapshot(), AccountSnapshot::local_only());
  EXPECT_TRUE(sink_->take().empty());
  ASSERT_TRUE(stored_metadata());
  EXPECT_FALSE(stored_metadata()->validated);
  EXPECT_EQ(count("/v1/auth/device/revoke"), 0u);
  EXPECT_EQ(provider_->account_epoch(), 1u);

  // The service is back: the next credential request refreshes and validates the session.
  fake_.clear_scripts();
  // With the script cleared the provider refreshes rather than returning the unverified token. The
  // service issues the -1 access and refresh tokens, the session is validated, and the enabled
  // snapshot is announced.
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), "fake-access-token-1");
  const auto enabled = AccountSnapshot::enabled("user-1", "user@example.com");
  EXPECT_EQ(sink_->take(), std::vector{enabled});
  EXPECT_EQ(provider_->load_account_snapshot(), enabled);
  EXPECT_TRUE(stored_metadata()->validated);
  EXPECT_EQ(stored_secret(), "fake-refresh-token-1");
}

TEST_F(AccountTest, InstallingOverAnotherSessionRevokesItOnceTheNewOneVerifies) {
  sign_in();
  // The same session again: nothing to revoke.
  ASSERT_TRUE(provider_->install_account_session(issued()));
  EXPECT_EQ(count("/v1/auth/device/revoke"), 0u);

  // The service issues a second session to the same user.
  const InstalledDeviceSession first = issued();
  fake_.update_state([](FakeServiceState& s) {
    s.device_session_id = "device-session-2";
    s.refresh_token = "fake-refresh-token-b";
    s.access_token = "fake-access-token-b";
  });
  ASSERT_TRUE(provider_->install_account_session(issued()));
  auto revokes = fake_.requests_to("/v1/auth/device/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(body_of(revokes[0])["deviceSessionId"], first.device_session_id);
  EXPECT_EQ(body_of(revokes[0])["refreshToken"], first.refresh_token);
  EXPECT_EQ(stored_secret(), "fake-refresh-token-b");
}

// Signing out revokes with the stored id and refresh token, clears the keyring and session file,
// moves the epoch by one and announces local-only.
TEST_F(AccountTest, LogoutRevokesClearsAndAnnouncesLocalOnly) {
  sign_in();
  const std::uint64_t epoch = provider_->account_epoch();
  auto snapshot = provider_->logout_account();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, AccountSnapshot::local_only());
  EXPECT_EQ(sink_->take(), std::vector{AccountSnapshot::local_only()});
  auto revokes = fake_.requests_to("/v1/auth/device/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body,
            R"({"deviceSessionId":"device-session-1","refreshToken":"fake-refresh-token"})");
  EXPECT_EQ(stored_secret(), std::nullopt);
  EXPECT_EQ(stored_metadata(), std::nullopt);
  EXPECT_EQ(provider_->account_epoch(), epoch + 1);
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), std::nullopt);

  // Nothing stored: no request, still a clear and an announcement.
  const std::size_t before = fake_.requests().size();
  EXPECT_EQ(provider_->logout_account(), AccountSnapshot::local_only());
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_EQ(sink_->take(), std::vector{AccountSnapshot::local_only()});
}

TEST_F(AccountTest, ARevokeThatGetsNoAnswerDoesNotHoldUpTheLogout) {
  sign_in();
  FakeAnswer silent = FakeAnswer::json(200, "{}");
  silent.delay = std::chrono::seconds(3);  // longer than the fixture's revoke time-out
  fake_.script("POST", "/v1/auth/device/revoke", {silent});
  // The revoke answer comes only after the fixture's 500 ms time-out, yet the logout still clears
  // the session and announces local-only.
  EXPECT_EQ(provider_->logout_account(), AccountSnapshot::local_only());
  EXPECT_EQ(stored_metadata(), std::nullopt);
  EXPECT_EQ(sink_->take(), std::vector{AccountSnapshot::local_only()});
}

// Each keyring failure kind maps to its own error: kUnavailable to local_error with the keychain
// message, and kFailed to auth_unavailable. When removing the keyring entry fails, no revoke is
// sent and the account stays fully in place.
TEST_F(AccountTest, ALogoutThatCannotRemoveTheKeyringEntryKeepsTheAccount) {
  sign_in();
  const std::uint64_t epoch = provider_->account_epoch();
  for (const auto kind :
       {platform::SecretError::Kind::kUnavailable, platform::SecretError::Kind::kFailed}) {
    secrets_->fail(testing::MemorySecretStore::Op::kClear, {kind, "the keyring is gone"});
    auto refused = provider_->logout_account();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              kind == platform::SecretError::Kind::kUnavailable
                  ? (CoreError{"local_error", "Could not open keychain entry: the keyring is gone"})
                  : (CoreError{"auth_unavailable",
                               "could not remove device credential: the keyring is gone"}));
    // Nothing changed: still signed in, the session file and the entry kept, nothing revoked.
    EXPECT_EQ(count("/v1/auth/device/revoke"), 0u);
    EXPECT_NE(stored_metadata(), std::nullopt);
    EXPECT_EQ(stored_secret(), "fake-refresh-token");
    EXPECT_EQ(provider_->account_epoch(), epoch);
    EXPECT_EQ(provider_->current_credential(fake_.base_url()), "fake-access-token");
    EXPECT_EQ(provider_->load_account_snapshot(),
              AccountSnapshot::enabled("user-1", "user@example.com"));
    EXPECT_TRUE(sink_->take().empty());
  }

  // Once the keyring answers again, the sign-out revokes the session it kept.
  secrets_->heal();
  EXPECT_EQ(provider_->logout_account(), AccountSnapshot::local_only());
  EXPECT_EQ(count("/v1/auth/device/revoke"), 1u);
  EXPECT_EQ(stored_metadata(), std::nullopt);
  EXPECT_EQ(stored_secret(), std::nullopt);
}

// The keyring entry is removed behind the provider's back, so there is no refresh token to revoke
// with. The logout sends nothing, yet still removes the session file.
TEST_F(AccountTest, LogoutWithoutTheRefreshTokenStillSignsOut) {
  sign_in();
  ASSERT_TRUE(secrets_->clear({kCredentialService, credential_key(fake_.base_url())}));
  EXPECT_EQ(provider_->logout_account(), AccountSnapshot::local_only());
  EXPECT_EQ(count("/v1/auth/device/revoke"), 0u);
  EXPECT_EQ(stored_metadata(), std::nullopt);
}

TEST_F(AccountTest, AnInstallOverAStoredSessionWithoutItsSecretIsRefused) {
  sign_in();
  // After a restart the provider knows only what was stored, and with the keyring entry gone the
  // stored metadata has no matching secret. An install over it is refused, and a credential
  // request fails without trying /v1/auth/device/refresh.
  restart();
  ASSERT_TRUE(secrets_->clear({kCredentialService, credential_key(fake_.base_url())}));
  InstalledDeviceSession session = issued();
  auto refused = provider_->install_account_session(session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (CoreError{"auth_unavailable",
                       "device session metadata has no matching refresh credential"}));
  // And the refresh of such a session cannot be made.
  EXPECT_EQ(provider_->current_credential(fake_.base_url()).error(),
            (CoreError{"auth_unavailable", "trusted device session credential is unavailable"}));
  EXPECT_EQ(count("/v1/auth/device/refresh"), 0u);
}

}  // namespace
}  // namespace brim
