// An estimate is bounded by the runner's service time limit like every other exchange with the
// service answered by JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "keyring/keyring_session.h"
#include "support/fake_service.h"
#include "support/generation_catalog.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

TEST(EstimateCommand, AnEstimateEndsWithinTheRunnersTimeLimit) {
  REQUIRE_KEYRING_SESSION();
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  testing::FakeService fake;
  testing::TempDir home;
  // The catalog answer has no delay set, so only the estimate request below is held back.
  fake.script("GET", "/v1/catalog",
              {FakeAnswer::json(200, std::string(testing::kGenerationCatalog))});
  FakeAnswer late = FakeAnswer::json(200, R"({"estimate":1,"affordable":true})");
  // Twelve seconds is twelve times the 1000 ms limit given to the runner, so the call can only end
  // early if the runner gives up on the exchange itself.
  late.delay = 12s;
  fake.script("POST", "/v1/estimate", {late});
  testing::RunnerProcess runner(
      home.path(), {testing::session_env(fake.base_url()), {"--service-time-limit-ms", "1000"}});
  // Sign-in has to succeed first, and the estimate request needs the project path that
  // create_project returns.
  ASSERT_TRUE(runner.call("core_account_install", {{"session", testing::issued_session_json(fake)}})
                  .json()
                  .contains("ok"));
  const json created =
      runner.call("create_project", {{"parentDir", (home.path() / "work").string()}, {"name", "P"}})
          .json();
  const json request = {{"projectId", created.at("ok").at("path")},
                        {"capability", "image.generate"},
                        {"provider", "acme"},
                        {"inputs", json::array()},
                        {"values", {{"prompt", "a fox"}}}};

  const Clock::time_point start = Clock::now();
  const auto estimate = runner.call("core_estimate_generation", {{"request", request}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // value("error", "") yields an empty string when the reply has no error member, so an "ok" reply
  // fails this check just like any other error.
  EXPECT_TRUE(estimate.json().value("error", "").starts_with("api_unavailable: "))
      << estimate.reply;
  // The 3 s bound leaves 2 s of slack above the 1 s limit and still sits far below the 12 s delay.
  EXPECT_LT(took, 3s);
  // Exactly one estimate request reached the fake, so the runner did not retry it after its limit
  // ran out.
  EXPECT_EQ(fake.requests_to("/v1/estimate").size(), 1u);
  std::printf("an estimate delayed 12 s under a 1 s limit ended after %lld ms\n",
              static_cast<long long>(took.count()));
  // The runner must still exit with code 0 after giving up on the delayed answer.
  EXPECT_EQ(runner.finish().exit_code, 0);
}

}  // namespace
}  // namespace brim
