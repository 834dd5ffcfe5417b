#include "desktop_core/credentials/credential_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "desktop_core/credentials/account_fixture.h"

namespace brim {
namespace {

using testing::AccountTest;
using testing::FakeAnswer;
using testing::FakeServiceState;

constexpr std::string_view kUsage = "/v1/usage";

class CredentialGuardTest : public AccountTest {
 protected:
  AccountCredential require() {
    auto credential = require_account_credential(*core_);
    EXPECT_TRUE(credential) << credential.error().message;
    return credential ? *credential : AccountCredential{};
  }
};

TEST_F(CredentialGuardTest, NobodySignedInMeansNoRequest) {
  EXPECT_EQ(require_account_credential(*core_).error(),
            (CoreError{"not_authenticated", "account operation requires an account credential"}));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(CredentialGuard, ACoreWithoutAnAccountHasNobodySignedIn) {
  testing::FakeHome home;
  DesktopCoreOptions options;
  options.spawn_observer = nullptr;
  auto core = start_desktop_core("https://api.example.test", nullptr,
                                 std::make_shared<testing::RecordingSink>(), false, options);
  const CoreError none{"not_authenticated", "account operation requires an account credential"};
  EXPECT_EQ(require_account_credential(*core).error(), none);
  AccountCredential held{"user-1", "t", 0};
  EXPECT_EQ(authorized_get(*core, held, "/v1/usage").error(), none);
}

TEST_F(CredentialGuardTest, AfterARestartTheSessionIsRefreshedCheckedThenUsed) {
  sign_in();
  restart();
  fake_.script("GET", std::string(kUsage), {FakeAnswer::json(200, R"({"used":1})")});
  const std::size_t before = fake_.requests().size();
  AccountCredential credential = require();
  EXPECT_EQ(credential, (AccountCredential{"user-1", "fake-access-token-1", 1}));
  auto usage = authorized_get(*core_, credential, kUsage);
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ((*usage)["used"], 1);

  const std::vector<std::string> all = paths();
  std::vector<std::string> after(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(after, (std::vector<std::string>{"/v1/auth/device/refresh", "/v1/me", "/v1/usage"}));
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer fake-access-token-1");
}

TEST_F(CredentialGuardTest, ARejectedCallIsRefreshedOnceAndRetriedOnce) {
  sign_in();
  AccountCredential credential = require();
  fake_.script(
      "GET", std::string(kUsage),
      {FakeAnswer::error(401, "unauthorized", "expired"), FakeAnswer::json(200, R"({"used":2})")});
  const std::size_t before = fake_.requests().size();
  auto usage = authorized_get(*core_, credential, kUsage);
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_EQ((*usage)["used"], 2);
  const std::vector<std::string> all = paths();
  std::vector<std::string> after(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(after, (std::vector<std::string>{"/v1/usage", "/v1/auth/device/refresh", "/v1/me",
                                             "/v1/usage"}));
  // The caller now holds the refreshed credential.
  EXPECT_EQ(credential,
            (AccountCredential{"user-1", "fake-access-token-1", provider_->account_epoch()}));
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer fake-access-token-1");
}

TEST_F(CredentialGuardTest, ASecondRejectionSignsTheAccountOut) {
  sign_in();
  AccountCredential credential = require();
  fake_.script("GET", std::string(kUsage), {FakeAnswer::error(401, "unauthorized", "refused")});
  auto usage = authorized_get(*core_, credential, kUsage);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error(), (CoreError{"not_authenticated", "refused (HTTP 401)"}));
  EXPECT_EQ(count(kUsage), 2u);
  EXPECT_EQ(count("/v1/auth/device/refresh"), 1u);
  EXPECT_EQ(sink_->take(), (std::vector{AccountSnapshot::enabled("user-1", "user@example.com"),
                                        AccountSnapshot::local_only()}));
  EXPECT_EQ(stored_metadata(), std::nullopt);
  EXPECT_EQ(provider_->current_credential(fake_.base_url()), std::nullopt);
}

TEST_F(CredentialGuardTest, OtherFailuresComeBackAtOnce) {
  sign_in();
  AccountCredential credential = require();
  for (int status : {403, 429, 500}) {
    SCOPED_TRACE(status);
    fake_.script("GET", std::string(kUsage), {FakeAnswer::error(status, "nope", "no")});
    const std::size_t before = fake_.requests().size();
    EXPECT_FALSE(authorized_get(*core_, credential, kUsage));
    EXPECT_EQ(fake_.requests().size(), before + 1);
  }
  EXPECT_EQ(count("/v1/auth/device/refresh"), 0u);
}

TEST_F(CredentialGuardTest, ARefreshThatNamesAnotherUserStopsTheCall) {
  sign_in();
  AccountCredential credential = require();
  fake_.script("GET", std::string(kUsage), {FakeAnswer::error(401, "unauthorized", "expired")});
  // The refreshed token answers for another user.
  fake_.set_route("POST", "/v1/auth/device/refresh", [this](const testing::FakeRequest&) {
    fake_.update_state([](FakeServiceState& s) {
      s.user_id = "user-9";
      s.access_token = "t9";
    });
    return FakeAnswer::json(
        200,
        R"({"session":{"accessToken":"t9","deviceSessionId":"d","accessExpiresAt":"x","refreshToken":"r9"},"user":{"id":"user-1","email":"user@example.com"}})");
  });
  auto usage = authorized_get(*core_, credential, kUsage);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error(),
            (CoreError{"account_mismatch", "refreshed credential belongs to a different account"}));
  EXPECT_EQ(count(kUsage), 1u);
}

TEST_F(CredentialGuardTest, AHeldCredentialFollowsTheAccount) {
  sign_in();
  AccountCredential credential = require();
  const AccountCredential held = credential;

  // Another worker refreshed meanwhile (same user): the held credential is brought forward.
  auto refreshed = provider_->refresh_credential(fake_.base_url(), credential.access_token);
  ASSERT_TRUE(refreshed && *refreshed);
  fake_.script("GET", std::string(kUsage), {FakeAnswer::json(200, "{}")});
  ASSERT_TRUE(authorized_get(*core_, credential, kUsage));
  EXPECT_EQ(credential.access_token, **refreshed);
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer " + **refreshed);

  // Signed out and signed in as someone else: the held credential may not go on.
  ASSERT_TRUE(provider_->logout_account());
  fake_.update_state([](FakeServiceState& s) {
    s.user_id = "user-2";
    s.email = "two@example.com";
    s.device_session_id = "device-session-2";
    s.refresh_token = "refresh-two";
    s.access_token = "token-two";
  });
  sign_in();
  const std::size_t usage_before = count(kUsage);
  AccountCredential stale = held;
  EXPECT_EQ(authorized_get(*core_, stale, kUsage).error(),
            (CoreError{"account_mismatch", "current credential belongs to a different account"}));
  EXPECT_EQ(stale, held);
  EXPECT_EQ(count(kUsage), usage_before);
  EXPECT_EQ(fake_.requests().back().path, "/v1/me");
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer token-two");
}

TEST_F(CredentialGuardTest, ARetriedSubmissionKeepsItsIdempotencyKey) {
  sign_in();
  AccountCredential credential = require();
  fake_.script("POST", "/v1/images/generations",
               {FakeAnswer::error(401, "unauthorized", "expired")});
  fake_.set_route("POST", "/v1/auth/device/refresh", [this](const testing::FakeRequest&) {
    fake_.clear_scripts();  // the second submission goes to the real route
    fake_.update_state([](FakeServiceState& s) { s.access_token = "fresh"; });
    return FakeAnswer::json(
        200,
        R"({"session":{"accessToken":"fresh","deviceSessionId":"d","accessExpiresAt":"x","refreshToken":"r"},"user":{"id":"user-1","email":"user@example.com"}})");
  });
  auto answer = submit_image_generation_stream(*core_, credential, "model-a",
                                               nlohmann::json{{"prompt", "a cat"}}, {}, "gen-key-1");
  ASSERT_TRUE(answer) << answer.error().message;
  auto submissions = fake_.requests_to("/v1/images/generations");
  ASSERT_EQ(submissions.size(), 2u);
  EXPECT_EQ(submissions[0].header("Idempotency-Key"), "gen-key-1");
  EXPECT_EQ(submissions[1].header("Idempotency-Key"), "gen-key-1");
  EXPECT_EQ(submissions[1].header("Authorization"), "Bearer fresh");
}

TEST_F(CredentialGuardTest, ConcurrentCallersShareOneRefresh) {
  sign_in();
  restart();
  constexpr int kCallers = 8;
  std::vector<Result<AccountCredential>> results(kCallers, std::unexpected(CoreError{"unset", ""}));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] { results[i] = require_account_credential(*core_); });
    }
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->access_token, "fake-access-token-1");
  }
  EXPECT_EQ(count("/v1/auth/device/refresh"), 1u);
}

TEST_F(CredentialGuardTest, ASlowRequestHoldsUpNoAccountOperation) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  sign_in();
  AccountCredential credential = require();

  // The service keeps a submission until the test lets it go.
  std::promise<void> arrived_promise;
  std::shared_future<void> arrived = arrived_promise.get_future().share();
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  std::once_flag arrived_once;
  std::once_flag release_once;
  auto let_go = [&] { std::call_once(release_once, [&] { release_promise.set_value(); }); };
  fake_.set_route("POST", "/v1/held", [&, release](const testing::FakeRequest&) {
    std::call_once(arrived_once, [&] { arrived_promise.set_value(); });
    release.wait_for(60s);
    return FakeAnswer::json(200, R"({"id":"held"})");
  });
  fake_.set_route("GET", std::string(kUsage), [this](const testing::FakeRequest& request) {
    if (auto refusal = testing::check_bearer(request, fake_.state())) return *refusal;
    return FakeAnswer::json(200, R"({"used":1})");
  });

  AccountCredential submitter = credential;
  std::future<Result<nlohmann::json>> submission = std::async(std::launch::async, [&] {
    return guarded_json_call(*core_, submitter, [](std::string_view base, std::string_view token) {
      return api_post_json(base, "/v1/held", token, nlohmann::json::object());
    });
  });
  ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready);

  // The token expired meanwhile: the estimate needs a refresh, then a sign-out follows.
  fake_.update_state([](FakeServiceState& s) { s.access_token = "issued-elsewhere"; });
  const Clock::time_point start = Clock::now();
  AccountCredential estimator = credential;
  std::future<Result<nlohmann::json>> estimate =
      std::async(std::launch::async, [&] { return authorized_get(*core_, estimator, kUsage); });
  const bool estimate_answered = estimate.wait_for(10s) == std::future_status::ready;
  const auto estimate_time = Clock::now() - start;
  std::future<Result<AccountSnapshot>> logout =
      std::async(std::launch::async, [&] { return provider_->logout_account(); });
  const bool logout_answered = logout.wait_for(10s) == std::future_status::ready;
  const auto logout_time = Clock::now() - start - estimate_time;
  let_go();

  EXPECT_TRUE(estimate_answered) << "the estimate waited for the held submission";
  EXPECT_TRUE(logout_answered) << "the sign-out waited for the held submission";
  auto estimated = estimate.get();
  ASSERT_TRUE(estimated) << estimated.error().message;
  EXPECT_EQ((*estimated)["used"], 1);
  EXPECT_EQ(estimator.access_token, "fake-access-token-1");
  EXPECT_EQ(count("/v1/auth/device/refresh"), 1u);
  EXPECT_EQ(logout.get(), AccountSnapshot::local_only());
  EXPECT_TRUE(submission.get().has_value());
  std::printf("with a submission held: estimate after %lld ms, sign-out after %lld more ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(estimate_time).count()),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(logout_time).count()));
}

}  // namespace
}  // namespace brim
