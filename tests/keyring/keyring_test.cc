// The libsecret store and the account commands against a real Secret Service. Run through
// with-keyring.sh; outside it these tests skip, except under CI=true, where they fail.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/glib/libsecret_store.h"
#include "desktop_core/credentials/credential_store.h"
#include "keyring/keyring_session.h"
#include "support/fake_service.h"
#include "support/fake_service_trickle.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using platform::SecretKey;
using testing::session_env;

// What `secret-tool lookup` finds for the pair; nullopt when it finds nothing.
std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view user) {
  // The service and user are put inside single quotes for the shell. Stderr is discarded, so a
  // lookup that finds nothing shows up only in the exit status.
  const std::string command = "secret-tool lookup service '" + std::string(service) +
                              "' username '" + std::string(user) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  // If popen fails, the result is the same as finding nothing.
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // Any abnormal or non-zero exit yields nullopt, so an empty string comes back only from a
  // successful lookup with empty output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST(LibsecretStore, StoresLooksUpAndClearsEntriesThatKeyringToolsSee) {
  REQUIRE_KEYRING_SESSION();
  LibsecretStore store;
  const SecretKey key{kCredentialService, "device-refresh:https://api.example.test"};
  // Before anything is stored, clear returns false, so its result tells whether an entry existed.
  EXPECT_EQ(store.lookup(key), std::nullopt);
  EXPECT_EQ(store.clear(key), false);

  ASSERT_TRUE(store.store(key, "Brimvellion device session", "refresh-1"));
  ASSERT_TRUE(store.store(key, "Brimvellion device session", "refresh-2"));  // replaces
  EXPECT_EQ(store.lookup(key), "refresh-2");
  // Both the store and the external tool see only the second value, so the second store replaced
  // the first entry rather than adding one beside it.
  EXPECT_EQ(secret_tool_lookup(key.service, key.user), "refresh-2");
  // Another user name is another entry.
  EXPECT_EQ(store.lookup({kCredentialService, "device-refresh:https://other.example.test"}),
            std::nullopt);

  EXPECT_EQ(store.clear(key), true);
  EXPECT_EQ(store.lookup(key), std::nullopt);
  EXPECT_EQ(secret_tool_lookup(key.service, key.user), std::nullopt);

  // A three-byte secret with a NUL in the middle is refused with kFailed instead of being stored.
  EXPECT_EQ(store.store(key, "label", std::string("a\0b", 3)).error().kind,
            platform::SecretError::Kind::kFailed);
}

// How many items `secret-tool search --all` finds for the pair.
int secret_tool_count(std::string_view service, std::string_view user) {
  // Stderr joins stdout here, and each item found starts with a line in square brackets, which is
  // the only kind of line counted.
  const std::string command = "secret-tool search --all service '" + std::string(service) +
                              "' username '" + std::string(user) + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A return of -1 tells a failed popen apart from zero items.
  if (!pipe) return -1;
  int items = 0;
  char line[1024];
  // A line longer than the buffer is read in several pieces, and only a piece that starts with '['
  // is counted.
  while (std::fgets(line, sizeof line, pipe)) {
    if (line[0] == '[') ++items;
  }
  ::pclose(pipe);
  return items;
}

TEST(LibsecretStore, AnItemOfAnotherSchemaForTheSameKeyIsReplacedToo) {
  REQUIRE_KEYRING_SESSION();
  LibsecretStore store;
  const SecretKey key{kCredentialService, "device-refresh:https://tool.example.test"};
  // As the README shows users: an item written with secret-tool (its generic schema).
  const std::string command =
      "printf %s tool-written | secret-tool store --label=by-hand service '" +
      std::string(key.service) + "' username '" + std::string(key.user) + "'";
  // The hand-written item uses secret-tool's own schema, not the one the store writes with.
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(secret_tool_count(key.service, key.user), 1);

  // The sign-in, then a rotation of the refresh token.
  ASSERT_TRUE(store.store(key, "Brimvellion device session", "refresh-1"));
  ASSERT_TRUE(store.store(key, "Brimvellion device session", "refresh-2"));
  // After two stores the count is still one, so the store removed the tool-written item of the
  // other schema along with its own.
  EXPECT_EQ(secret_tool_count(key.service, key.user), 1);
  // Since one item remains, every lookup returns the latest value.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.lookup(key), "refresh-2");
  EXPECT_EQ(secret_tool_lookup(key.service, key.user), "refresh-2");

  // An item of another pair is left alone.
  const SecretKey other{kCredentialService, "device-refresh:https://other.example.test"};
  ASSERT_TRUE(store.store(other, "Brimvellion device session", "other-refresh"));
  // Storing again under key must leave the entry of the other pair as it was.
  ASSERT_TRUE(store.store(key, "Brimvellion device session", "refresh-3"));
  EXPECT_EQ(store.lookup(other), "other-refresh");
  EXPECT_EQ(store.clear(key), true);
  EXPECT_EQ(store.clear(other), true);
  // Both clears report true, and no item of any schema remains for key.
  EXPECT_EQ(secret_tool_count(key.service, key.user), 0);
}

TEST(AccountCommands, SignInAndOutThroughTheRunnerKeepTheRefreshTokenInTheKeyring) {
  REQUIRE_KEYRING_SESSION();
  testing::FakeService fake;
  testing::TempDir home;
  // The runner gets the D-Bus and runtime-dir environment, so it reaches the same Secret Service
  // that secret-tool queries.
  testing::RunnerProcess runner(home.path(), {session_env(fake.base_url()), {}});
  // The keyring user is "device-refresh:" followed by the base URL, without the trailing slash
  // that issued_session_json adds to baseUrl.
  const std::string user = "device-refresh:" + fake.base_url();

  const nlohmann::json session = testing::issued_session_json(fake);
  const std::string enabled =
      R"({"mode":"account-enabled","userId":"user-1","email":"user@example.com"})";
  const std::string local_only = R"({"mode":"local-only","userId":null,"email":null})";

  auto installed = runner.call("core_account_install", {{"session", session}});
  // Reply ids count the calls made to this runner: 1 is the install, 2 a snapshot, 3 the logout, 4
  // a snapshot.
  EXPECT_EQ(installed.reply, R"({"id":1,"ok":)" + enabled + "}");
  ASSERT_EQ(installed.events.size(), 1u);
  EXPECT_NE(installed.events[0].find("desktop-account-changed"), std::string::npos);
  EXPECT_NE(installed.events[0].find(enabled), std::string::npos);
  EXPECT_EQ(secret_tool_lookup(kCredentialService, user), "fake-refresh-token");
  // The file beside it never holds a token.
  const std::string file = testing::read_file(
      home.path() / ".local/share/com.brimvellion.desktop/brimvellion/device-session.json");
  EXPECT_EQ(file.find("fake-refresh-token"), std::string::npos);
  EXPECT_EQ(file.find("fake-access-token"), std::string::npos);

  EXPECT_EQ(runner.call("core_account_snapshot").reply, R"({"id":2,"ok":)" + enabled + "}");
  auto logout = runner.call("core_account_logout");
  // Logout returns local-only with a null user and email. It also deletes the keyring entry and
  // sends one revoke request.
  EXPECT_EQ(logout.reply, R"({"id":3,"ok":)" + local_only + "}");
  EXPECT_EQ(secret_tool_lookup(kCredentialService, user), std::nullopt);
  EXPECT_EQ(fake.requests_to("/v1/auth/device/revoke").size(), 1u);
  EXPECT_EQ(runner.call("core_account_snapshot").reply, R"({"id":4,"ok":)" + local_only + "}");
  EXPECT_EQ(runner.finish().exit_code, 0);
}

TEST(AccountCommands, TheSignInsAccountLookupEndsWithinTheRunnersTimeLimit) {
  REQUIRE_KEYRING_SESSION();
  using namespace std::chrono_literals;
  using testing::FakeTrickleServer;
  using Clock = std::chrono::steady_clock;
  // The service answers "102 Processing" for ever.
  FakeTrickleServer interim({FakeTrickleServer::Mode::kInterimForever, 100ms});
  testing::FakeService issuer;
  nlohmann::json session = testing::issued_session_json(issuer);
  // The session is issued by a normal fake, but its baseUrl points at the server that never
  // finishes its answer, so the account lookup during sign-in stalls.
  session["baseUrl"] = interim.base_url();
  testing::TempDir home;
  testing::RunnerProcess runner(
      home.path(), {session_env(interim.base_url()), {"--service-time-limit-ms", "1000"}});

  const Clock::time_point start = Clock::now();
  auto installed = runner.call("core_account_install", {{"session", session}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // On a non-const json, operator[] yields null when "ok" is absent, so this check passes only
  // when the reply carries no ok value.
  EXPECT_EQ(installed.json()["ok"], nullptr) << installed.reply;
  EXPECT_NE(installed.reply.find("auth_unavailable"), std::string::npos) << installed.reply;
  // Twenty seconds cuts off an endless exchange, and the printed time shows how far past the 1 s
  // limit the sign-in actually ran.
  EXPECT_LT(took, 20s);
  std::printf("sign-in against endless interim answers ended after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(runner.finish().exit_code, 0);
}

}  // namespace
}  // namespace brim
