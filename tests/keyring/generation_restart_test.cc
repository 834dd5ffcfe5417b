// A restart in the middle of a video task: one runner starts the generation and ends while the
// service still works on it; the next runner, signed in through the keyring, opens the project,
// takes the task up where it was and delivers the video, without submitting it again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "keyring/keyring_session.h"
#include "support/fake_service.h"
#include "support/generation_catalog.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

TEST(GenerationRestart, AVideoTaskRunningAtExitIsFollowedToItsEndAfterTheRestart) {
  REQUIRE_KEYRING_SESSION();
  testing::FakeService fake;
  testing::TempDir home;
  const testing::RunnerProcess::Options options{testing::session_env(fake.base_url()), {}};
  const std::string status_path = "/v1/videos/" + fake.state().video_task_id;
  fake.script("GET", "/v1/catalog",
              {FakeAnswer::json(200, std::string(testing::kGenerationCatalog))});
  fake.script("GET", status_path, {FakeAnswer::json(200, R"({"status":"running"})")});

  std::string project;
  std::string node_id;
  {
    testing::RunnerProcess first(home.path(), options);
    ASSERT_NE(first.call("core_account_install", {{"session", testing::issued_session_json(fake)}})
                  .reply.find(R"("ok":)"),
              std::string::npos);
    auto created = first.call("create_project",
                              {{"parentDir", (home.path() / "work").string()}, {"name", "Reel"}});
    project = created.json().at("ok").at("path").get<std::string>();
    const json request = {{"projectId", project},
                          {"capability", "video.generate"},
                          {"provider", "acme"},
                          {"inputs", json::array()},
                          {"values", {{"prompt", "waves"}, {"duration", 4}}}};
    auto started = first.call("core_generate_on_node", {{"request", request}}).json();
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["submissionPending"], true);
    node_id = started["ok"]["nodeId"].get<std::string>();
    // Submitted, accepted and asked for its status once: the task is running on the service.
    for (int i = 0; i < 1000 && fake.requests_to(status_path).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(fake.requests_to(status_path).empty());
    // The runner ends while its observer still holds the job.
    EXPECT_EQ(first.finish().exit_code, 0);
  }

  fake.script("GET", status_path, {FakeAnswer::json(200, R"({"status":"completed"})")});
  fake.script("GET", "/v1/usage",
              {FakeAnswer::json(200, R"([{"billingStatus":"settled","charged":5}])")});
  testing::RunnerProcess second(home.path(), options);
  auto opened = second.call("open_project", {{"folderPath", project}}).json();
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  json edge;
  json node;
  for (int i = 0; i < 400; ++i) {
    const json graph = second.call("query_graph").json().at("ok");
    node = graph.at("nodes").at(0);
    edge = graph.at("edges").at(0);
    if (edge.at("taskStatus") == "succeeded") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(edge.at("taskStatus"), "succeeded");
  EXPECT_EQ(edge.at("billingStatus"), "settled");
  EXPECT_EQ(edge.at("cost"), 5.0);
  EXPECT_EQ(node.at("id"), node_id);
  EXPECT_EQ(node.at("title"), "video");
  ASSERT_TRUE(node.contains("filePath")) << node.dump();
  EXPECT_EQ(
      testing::read_file(std::filesystem::path(project) / node.at("filePath").get<std::string>()),
      fake.state().video_bytes);
  // The task was followed, never submitted again.
  EXPECT_EQ(fake.requests_to("/v1/videos").size(), 1u);
  EXPECT_EQ(second.finish().exit_code, 0);
}

}  // namespace
}  // namespace brim
