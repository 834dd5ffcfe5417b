/*
 * Tests for setup_application_state, which builds the shared application state from a RecordingApp
 * handle and optional SetupOptions. Each test sets up FakeHome and a ScopedEnv for the API URL
 * variable, because setup reads the service origin from that variable. The checks cover several
 * parts of the state. Core and account share one base URL and one account object. The Skill
 * Library gets its origins, time limits and a root under app data. Core and account changes reach
 * the app as events, recorded in order.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "app/shared_services.h"
#include "desktop_core/graph/projects.h"
#include "support/fake_service.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using testing::FakeHome;
using testing::ScopedEnv;

// An AppHandle that keeps every emitted event name and payload. mutex_ keeps emit_event and
// events() from touching the vector at the same time.
class RecordingApp : public commands::AppHandle {
 public:
  platform::AssetScope& asset_scope() override { return scope_; }
  void emit_event(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  // Any call ends the process, so these tests pass only while setup never asks for the opener.
  platform::Opener& opener() override { std::abort(); }
  // Always refuses, so nothing is handed to a worker during these tests.
  MsgResult<void> spawn_blocking(std::move_only_function<void()>) override {
    return std::unexpected(std::string("no workers here"));
  }
  // Returns a copy taken under the lock, so the test can inspect it while further events arrive.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  platform::AssetScope scope_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

struct OriginCase {
  std::optional<std::string> variable;
  std::string expected;  // the base URL, or the failure text
  // Chooses whether expected is compared with both base URLs or with the error text.
  bool ok;
};

TEST(SetupApplicationState, ChoosesAndChecksTheServiceOrigin) {
  const std::vector<OriginCase> cases = {
      {std::nullopt, "https://api.brimvellion.com", true},
      {"http://localhost:8080//", "http://localhost:8080", true},
      {"https://api.example.test/", "https://api.example.test", true},
      // Not valid UTF-8: as if unset.
      {"https://api.example.test\xff", "https://api.brimvellion.com", true},
      // Empty counts as set, and is refused; the built-in origin is not used in its place.
      {"", "invalid_base_url: backend base URL is invalid", false},
      {"http://10.0.0.5", "invalid_base_url: plaintext backend URLs are permitted only on loopback",
       false},
      {"https://api.example.test/v1",
       "invalid_base_url: backend base URL must contain only an origin", false},
  };
  // Each case gets its own FakeHome and variable, and both are undone when the iteration's scope
  // ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    FakeHome home;
    ScopedEnv variable("PUBLIC_BRIMVELLION_API_URL", c.variable);
    auto state = setup_application_state(std::make_shared<RecordingApp>());
    // On an unexpected failure the error text is printed, showing why setup refused.
    ASSERT_EQ(state.has_value(), c.ok) << (state ? "" : state.error());
    if (c.ok) {
      EXPECT_EQ(state->core->base_url(), c.expected);
      EXPECT_EQ(state->account->base_url(), c.expected);
      // The core refers to the same account object, not a copy.
      EXPECT_EQ(state->core->account(), state->account);
    } else {
      EXPECT_EQ(state.error(), c.expected);
    }
  }
}

TEST(SetupApplicationState, BuildsTheSharedStateAndForwardsCoreChanges) {
  FakeHome home;
  ScopedEnv variable("PUBLIC_BRIMVELLION_API_URL", std::nullopt);
  auto app = std::make_shared<RecordingApp>();
  auto state = setup_application_state(app);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->skills->root(), home.app_data() / "skills");
  // Opening the Skill Library creates nothing.
  EXPECT_FALSE(std::filesystem::exists(home.app_data()));

  auto project =
      create_or_recover_project(state->core, home.home() / "work", "Atlas", std::nullopt);
  ASSERT_TRUE(project) << project.error().message;
  // Opening and then closing gives exactly two events, in that order. Both carry the project path
  // as projectId and an empty nodeIds list.
  ASSERT_TRUE(close_active_project(*state->core));
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "desktop-core-changed");
  EXPECT_EQ(events[0].second,
            R"({"projectId":")" + project->path + R"(","kind":"project-opened","nodeIds":[]})");
  EXPECT_EQ(events[1].second,
            R"({"projectId":")" + project->path + R"(","kind":"project-closed","nodeIds":[]})");
}

TEST(SetupApplicationState, TheSkillLibraryGetsTheGivenOriginsAndTimeLimits) {
  FakeHome home;
  ScopedEnv variable("PUBLIC_BRIMVELLION_API_URL", std::nullopt);
  auto fixed = setup_application_state(std::make_shared<RecordingApp>());
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->skills->origins().web, "https://brimvellion.com");
  EXPECT_EQ(fixed->skills->origins().download, "https://download.brimvellion.com");
  EXPECT_EQ(fixed->skills->timeouts().connect, std::chrono::seconds(10));
  EXPECT_EQ(fixed->skills->timeouts().read, std::chrono::seconds(30));

  // Only the read limit changes here. The whole timeouts value is compared below, so the connect
  // limit must come through as the options' own default.
  SetupOptions options;
  options.skills.origins = {"http://127.0.0.1:1", "http://127.0.0.1:2"};
  options.skills.timeouts.read = std::chrono::milliseconds(50);
  auto local = setup_application_state(std::make_shared<RecordingApp>(), options);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->skills->origins(), options.skills.origins);
  EXPECT_EQ(local->skills->timeouts(), options.skills.timeouts);
  // The root stays under app data whatever origins and limits are given.
  EXPECT_EQ(local->skills->root(), home.app_data() / "skills");
}

TEST(SetupApplicationState, TheAccountUsesTheGivenSecretStoreAndAnnouncesItsChanges) {
  FakeHome home;
  testing::FakeService fake;
  // The trailing slash is stripped: the secret below is keyed by the fake's URL without it.
  ScopedEnv variable("PUBLIC_BRIMVELLION_API_URL", fake.base_url() + "/");
  auto secrets = std::make_shared<testing::MemorySecretStore>();
  SetupOptions options;
  options.secrets = secrets;
  auto app = std::make_shared<RecordingApp>();
  auto state = setup_application_state(app, options);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(state->account);
  EXPECT_EQ(state->core->account(), state->account);

  // The fake's issued values are installed directly as a device session, with no sign-in exchange.
  const auto issued = fake.state();
  auto snapshot = state->account->install_account_session(InstalledDeviceSession{
      fake.base_url(), issued.user_id, issued.email, issued.device_session_id,
      issued.access_expires_at, issued.access_token, issued.refresh_token});
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // The refresh token is stored under the auth service name, with key "device-refresh:" followed
  // by the origin.
  EXPECT_EQ(secrets->secret("com.brimvellion.desktop.auth", "device-refresh:" + fake.base_url()),
            issued.refresh_token);
  // Logout announces local-only mode with null user and email, and empties the secret store.
  ASSERT_TRUE(state->account->logout_account());
  EXPECT_EQ(app->events(),
            (std::vector<std::pair<std::string, std::string>>{
                {"desktop-account-changed",
                 R"({"mode":"account-enabled","userId":"user-1","email":"user@example.com"})"},
                {"desktop-account-changed", R"({"mode":"local-only","userId":null,"email":null})"},
            }));
  EXPECT_EQ(secrets->size(), 0u);
}

// The error text is kept unchanged after a fixed two-part prefix.
TEST(SetupApplicationState, FailureMessageCarriesTheErrorText) {
  EXPECT_EQ(setup_failure_message("invalid_base_url: backend base URL is invalid"),
            "Failed to setup app: error encountered during setup hook: invalid_base_url: backend "
            "base URL is invalid");
}

}  // namespace
}  // namespace brim
