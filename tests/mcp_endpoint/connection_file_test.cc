// mcp-connection.json: its bytes and modes, its replacement by the next launch, its removal only
// while it belongs to this launch, and the runner that starts the endpoint on request.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "mcp_endpoint/raw_http.h"
#include "mcp_endpoint/transport/agent_endpoint.h"
#include "mcp_endpoint/transport/connection_file.h"
#include "platform/asset_scope.h"
#include "support/fake_service.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".mcp-connection.json.")) names.push_back(name);
  }
  return names;
}

const std::string kToken = "5b1e2c3d-4a5b-4c6d-8e7f-901a2b3c4d5e";

TEST(ConnectionFileTest, BytesLayoutAndModes) {
  FakeHome home;
  auto guard = mcp::write_connection_file(kToken, 4321);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  const auto path = home.app_data() / "mcp-connection.json";
  EXPECT_EQ(guard->path(), path);
  const std::string bytes = read_file(path);
  const std::regex layout(
      "\\{\n"
      "  \"url\": \"http://127\\.0\\.0\\.1:4321/mcp\",\n"
      "  \"token\": \"" + kToken + "\",\n"
      "  \"port\": 4321,\n"
      "  \"launchId\": \"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\",\n"
      "  \"pid\": " + std::to_string(::getpid()) + ",\n"
      "  \"startedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.000Z\"\n"
      "\\}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(bytes, match, layout)) << bytes;
  EXPECT_EQ(match[1].str(), guard->launch_id());
  EXPECT_NE(guard->launch_id(), kToken);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home.app_data()), 0700u);
  EXPECT_TRUE(leftovers(home.app_data()).empty());

  auto info = mcp::read_connection_info(bytes);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->port, 4321);
  EXPECT_EQ(info->token, kToken);
}

TEST(ConnectionFileTest, ReplacesAnEarlierFileOfAnyModeAndRemovesOnlyItsOwn) {
  FakeHome home;
  const auto path = home.app_data() / "mcp-connection.json";
  write_file(path, "{\"left\": \"by an earlier launch\"}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto first = mcp::write_connection_file(kToken, 1000);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mcp::read_connection_info(read_file(path))->port, 1000);

  // A later launch's file is not this guard's to remove.
  auto second = mcp::write_connection_file(kToken, 2000);
  ASSERT_TRUE(second.has_value());
  first->release();
  EXPECT_EQ(mcp::read_connection_info(read_file(path))->port, 2000);
  EXPECT_TRUE(leftovers(home.app_data()).empty());

  const std::string own = second->launch_id();
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string rest = R"("url": "u", "token": "t", "port": 1, "pid": 2, "startedAt": "s")";
  struct Case {
    const char* name;
    std::string content;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"this launch's file", "{" + rest + R"(, "launchId": ")" + own + "\"}", true},
      {"with an extra key", "{" + rest + R"(, "extra": [1, {}], "launchId": ")" + own + "\"}", true},
      {"another launch", "{" + rest + R"(, "launchId": "other"})", false},
      {"launch id in other letter case", "{" + rest + R"(, "launchId": ")" + upper + "\"}", false},
      {"damaged JSON", "{" + rest + R"(, "launchId": ")" + own, false},
      {"a missing key", R"({"url": "u", "token": "t", "port": 1, "pid": 2, "launchId": ")" + own +
                            "\"}",
       false},
      {"port 70000", R"({"url": "u", "token": "t", "port": 70000, "pid": 2, "startedAt": "s", )"
                     R"("launchId": ")" + own + "\"}",
       false},
      {"a repeated key", "{" + rest + R"(, "pid": 3, "launchId": ")" + own + "\"}", false},
      {"trailing text", "{" + rest + R"(, "launchId": ")" + own + "\"} x", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    write_file(path, row.content);
    mcp::remove_connection_file_if_owned(*second);
    EXPECT_EQ(!fs::exists(path), row.removed);
  }
  // A file the user deleted meanwhile: nothing happens.
  fs::remove(path);
  second->release();
  EXPECT_FALSE(fs::exists(path));
}

TEST(ConnectionFileTest, EndpointThatCannotWriteItsFileDoesNotStart) {
  FakeHome home;
  // The application data folder's place is taken by a file.
  write_file(home.app_data(), "not a folder");
  platform::AssetScope scope;
  auto started = mcp::AgentEndpoint::start({nullptr, nullptr, &scope}, kToken);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("Could not create app data dir"), std::string::npos)
      << started.error();
}

// The runner with --mcp-endpoint: the file is in place when the first reply comes, names the
// runner's process and a port that serves; the next launch replaces it and the end of the input
// removes it.
TEST(ConnectionFileTest, RunnerPublishesTheEndpointOnRequest) {
#ifdef BRIM_TESTS_WITHOUT_RUNNER
  GTEST_SKIP() << "the command runner is not part of this build";
#endif
  TempDir home;
  const auto folder = home.path() / ".local/share/com.brimvellion.desktop";
  const auto path = folder / "mcp-connection.json";
  write_file(path, "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  std::string first_launch;
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    RunnerProcess runner(home.path(), {.env = {}, .args = {"--mcp-endpoint"}});
    ASSERT_TRUE(runner.call("ping").json().contains("ok"));
    EXPECT_EQ(mode_of(path), 0600u);
    auto info = mcp::read_connection_info(read_file(path));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(static_cast<pid_t>(info->pid), runner.pid());
    EXPECT_NE(info->launch_id, first_launch);
    first_launch = info->launch_id;
    EXPECT_TRUE(leftovers(folder).empty());

    RawConnection connection(info->port);
    connection.send(http_request("POST", "/mcp", mcp_post_headers(info->token),
                                 jsonrpc_request(1, "initialize", initialize_params())));
    auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->json()["result"]["serverInfo"]["name"], "brimvellion");

    const auto finished = runner.finish();
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.stderr_text, "");
    EXPECT_FALSE(fs::exists(path));
    if (launch == 0) write_file(path, "{}");  // as if the first launch had ended without a stop
  }

  // Without the option there is no endpoint and no file.
  RunnerProcess plain(home.path());
  ASSERT_TRUE(plain.call("ping").json().contains("ok"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(plain.finish().stderr_text, "");
}

// A tool call held by a service that never answers does not keep the runner from ending at the
// end of its input: the endpoint's stop waits a bounded time and leaves the call behind.
TEST(ConnectionFileTest, RunnerEndsAtEndOfInputWhileACallIsHeld) {
#ifdef BRIM_TESTS_WITHOUT_RUNNER
  GTEST_SKIP() << "the command runner is not part of this build";
#endif
  FakeService fake;
  FakeAnswer silent = FakeAnswer::json(200, R"({"version":"1","capabilities":[]})");
  silent.body_mode = FakeAnswer::BodyMode::kStall;
  fake.script("GET", "/v1/catalog", {silent});

  TempDir home;
  RunnerProcess runner(home.path(), {.env = {{"PUBLIC_BRIMVELLION_API_URL", fake.base_url()}},
                                     .args = {"--mcp-endpoint"}});
  ASSERT_TRUE(runner.call("ping").json().contains("ok"));
  auto info = mcp::read_connection_info(
      read_file(home.path() / ".local/share/com.brimvellion.desktop/mcp-connection.json"));
  ASSERT_TRUE(info.has_value()) << info.error();

  RawConnection opening(info->port);
  opening.send(http_request("POST", "/mcp", mcp_post_headers(info->token),
                            jsonrpc_request(1, "initialize", initialize_params())));
  auto opened = opening.read_response();
  ASSERT_TRUE(opened.has_value());
  const auto session = opened->header("mcp-session-id");
  ASSERT_TRUE(session.has_value());
  RawConnection calling(info->port);
  calling.send(http_request("POST", "/mcp", mcp_post_headers(info->token, *session),
                            jsonrpc_request(2, "tools/call", {{"name", "get_catalog"}})));
  ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(10)));

  // Without the bound the runner would wait out the catalog's stall window (minutes).
  const auto began = std::chrono::steady_clock::now();
  const auto finished = runner.finish();
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_TRUE(calling.closed_by_server());
}

}  // namespace
}  // namespace brim::testing
