#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop_core/credentials/account_fixture.h"

namespace brim {
namespace {

using testing::AccountTest;
using testing::body_of;
using testing::FakeAnswer;
using testing::FakeServiceState;

constexpr std::string_view kRefresh = "/v1/auth/device/refresh";

std::string refresh_answer(std::string_view session_members, std::string_view user_members) {
  return "{\"session\":{" + std::string(session_members) + "},\"user\":{" +
         std::string(user_members) + "}}";
}

constexpr std::string_view kSession =
    R"("accessToken":"a2","deviceSessionId":"ds-2","accessExpiresAt":"t2","refreshToken":"r2")";
constexpr std::string_view kUser = R"("id":"user-1","email":"user@example.com")";

TEST_F(AccountTest, ARefreshRotatesTheStoredSessionAfterARestart) {
  sign_in();
  restart();
  EXPECT_EQ(provider_->load_account_snapshot(),
            AccountSnapshot::enabled("user-1", "user@example.com"));
  auto token = provider_->current_credential(fake_.base_url());
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "fake-access-token-1");
  EXPECT_EQ(provider_->account_epoch(), 1u);
  EXPECT_EQ(sink_->take(), std::vector{AccountSnapshot::enabled("user-1", "user@example.com")});

  auto refreshes = fake_.requests_to(kRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body,
            R"({"deviceSessionId":"device-session-1","refreshToken":"fake-refresh-token"})");
  EXPECT_EQ(refreshes[0].header("Accept"), "application/json");
  EXPECT_EQ(refreshes[0].header("Content-Type"), "application/json");
  EXPECT_EQ(refreshes[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(stored_secret(), "fake-refresh-token-1");

  // The token is in memory now: no second refresh.
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), "fake-access-token-1");
  EXPECT_EQ(count(kRefresh), 1u);
}

TEST_F(AccountTest, RefreshAnswersDecideWhatStays) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::optional<CoreError> error;  // nullopt: signed out, no token
    bool signed_out;
  };
  const std::string ok_user(kUser);
  const std::vector<Case> cases = {
      {"401", FakeAnswer::error(401, "invalid_refresh_token", "no"), std::nullopt, true},
      {"500", FakeAnswer::error(500, "internal", "boom"),
       CoreError{"auth_unavailable", "device session refresh was unavailable: HTTP status 500"},
       false},
      {"not JSON", FakeAnswer::json(200, "{"),
       CoreError{"auth_unavailable", "device session refresh returned invalid JSON: "}, false},
      {"not an object", FakeAnswer::json(200, "[]"),
       CoreError{"auth_unavailable", "device session refresh omitted session"}, false},
      {"no user", FakeAnswer::json(200, "{\"session\":{}}"),
       CoreError{"auth_unavailable", "device session refresh omitted user"}, false},
      {"e-mail in another case",
       FakeAnswer::json(200,
                        refresh_answer(kSession, R"("id":"user-1","email":"User@example.com")")),
       CoreError{"account_mismatch",
                 "device session refresh returned a different account identity"},
       true},
      {"empty refresh token",
       FakeAnswer::json(
           200,
           refresh_answer(
               R"("accessToken":"a2","deviceSessionId":"ds-2","accessExpiresAt":"t2","refreshToken":"")",
               ok_user)),
       CoreError{"auth_unavailable", "device session refresh omitted refreshToken"}, false},
      {"access token with a line break",
       FakeAnswer::json(
           200,
           refresh_answer(
               R"("accessToken":"a2\r\nX-Injected: 1","deviceSessionId":"ds-2","accessExpiresAt":"t2","refreshToken":"r2")",
               ok_user)),
       CoreError{"invalid_session", "access token contains control characters"}, false},
      {"the stored field's name for the expiry",
       FakeAnswer::json(
           200,
           refresh_answer(
               R"("accessToken":"a2","deviceSessionId":"ds-2","accessTokenExpiresAt":"t2","refreshToken":"r2")",
               ok_user)),
       CoreError{"auth_unavailable", "device session refresh omitted accessExpiresAt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.clear_scripts();
    fake_.update_state([](FakeServiceState& s) { s.refresh_token = "fake-refresh-token"; });
    fake_.update_state([](FakeServiceState& s) { s.access_token = "fake-access-token"; });
    sign_in();
    restart();
    fake_.script("POST", std::string(kRefresh), {c.answer});
    auto token = provider_->current_credential(fake_.base_url());
    if (c.error) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().code, c.error->code);
      EXPECT_TRUE(token.error().message.starts_with(c.error->message)) << token.error().message;
    } else {
      ASSERT_TRUE(token) << token.error().message;
      EXPECT_EQ(*token, std::nullopt);
    }
    if (c.signed_out) {
      EXPECT_EQ(sink_->take(), std::vector{AccountSnapshot::local_only()});
      EXPECT_EQ(stored_metadata(), std::nullopt);
      EXPECT_EQ(stored_secret(), std::nullopt);
    } else {
      EXPECT_TRUE(sink_->take().empty());
      EXPECT_EQ(stored_secret(), "fake-refresh-token");
      EXPECT_EQ(stored_metadata()->device_session_id, "device-session-1");
    }
    ASSERT_TRUE(provider_->logout_account());
    sink_->take();
  }
}

TEST_F(AccountTest, TheRefreshTokenNeverFollowsARedirect) {
  testing::FakeService elsewhere;
  struct Case {
    std::string name;
    FakeAnswer answer;
  };
  const std::vector<Case> cases = {
      {"another origin", FakeAnswer::redirect(307, elsewhere.base_url() + std::string(kRefresh))},
      {"another path of the same origin", FakeAnswer::redirect(307, "/v1/auth/other")},
      {"a moved address", FakeAnswer::redirect(308, "/v1/auth/other")},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    fake_.script("POST", std::string(kRefresh), {c.answer});
    auto token = provider_->current_credential(fake_.base_url());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(),
              (CoreError{"auth_unavailable",
                         fmt::format("device session refresh was redirected (HTTP {})",
                                     c.answer.status)}));
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(count("/v1/auth/other"), 0u);
    EXPECT_EQ(stored_secret(), "fake-refresh-token");
  }

  // Nor does the revoke at sign-out.
  fake_.script("POST", "/v1/auth/device/revoke", {FakeAnswer::redirect(307, "/v1/auth/other")});
  EXPECT_EQ(provider_->logout_account(), AccountSnapshot::local_only());
  EXPECT_EQ(count("/v1/auth/device/revoke"), 1u);
  EXPECT_EQ(count("/v1/auth/other"), 0u);
}

TEST_F(AccountTest, AStaleCredentialIsRefusedWithoutRunningTheRequest) {
  sign_in();
  const std::uint64_t epoch = provider_->account_epoch();
  bool ran = false;
  auto request = [&]() -> Result<nlohmann::json> {
    ran = true;
    return nlohmann::json::object();
  };
  EXPECT_TRUE(
      provider_->call_with_credential(fake_.base_url(), epoch, "fake-access-token", request));
  EXPECT_TRUE(ran);
  const CoreError stale{"not_authenticated", "account credential is no longer current"};
  ran = false;
  EXPECT_EQ(
      provider_->call_with_credential(fake_.base_url(), epoch - 1, "fake-access-token", request)
          .error(),
      stale);
  EXPECT_EQ(provider_->call_with_credential(fake_.base_url(), epoch, "other", request).error(),
            stale);
  EXPECT_EQ(
      provider_->call_with_credential("https://x.example.test", epoch, "fake-access-token", request)
          .error(),
      stale);
  EXPECT_FALSE(ran);

  // A rejected token that is no longer the cached one: the cached one, without a request.
  const std::size_t before = fake_.requests().size();
  EXPECT_EQ(provider_->refresh_credential(fake_.base_url(), "older-token"), "fake-access-token");
  EXPECT_EQ(provider_->account_epoch(), epoch);
  // Rejecting a foreign base URL or a token not in memory changes nothing.
  EXPECT_TRUE(provider_->reject_credential("https://x.example.test", "fake-access-token"));
  EXPECT_TRUE(provider_->reject_credential(fake_.base_url(), "older-token"));
  EXPECT_EQ(provider_->account_epoch(), epoch);
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_TRUE(sink_->take().empty());

  // Rejecting the token in memory signs out.
  EXPECT_TRUE(provider_->reject_credential(fake_.base_url(), "fake-access-token"));
  EXPECT_EQ(sink_->take(), std::vector{AccountSnapshot::local_only()});
  EXPECT_EQ(stored_metadata(), std::nullopt);
  EXPECT_EQ(
      provider_->call_with_credential(fake_.base_url(), epoch + 1, "fake-access-token", request)
          .error(),
      stale);
}

TEST_F(AccountTest, AFailedLoadIsTriedAgain) {
  sign_in();
  restart();
  const auto file = home_.app_data() / "brimvellion" / "device-session.json";
  const std::string text = testing::read_file(file);
  testing::write_file(file, "{");
  EXPECT_EQ(provider_->load_account_snapshot().error().code, "auth_unavailable");
  testing::write_file(file, text);
  EXPECT_EQ(provider_->load_account_snapshot(),
            AccountSnapshot::enabled("user-1", "user@example.com"));
}

}  // namespace
}  // namespace brim
