// Generations whose inputs take longer to send than the service's time limits.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop_core/observer/generation_fixture.h"

namespace brim::testing {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Twice what the client's socket holds on loopback (some 4 MiB), so that the input's last byte
// goes to the connection only after the relay's slow start.
constexpr std::size_t kInputBytes = 8u << 20;
// The service's time limits: long enough for the rest of the exchange once the input went out.
constexpr std::chrono::seconds kLimit{3};
// The first 1.5 MiB of every request pass slowly, in twice the limit.
constexpr std::uint64_t kSlowBytes = 1536u << 10;
constexpr std::uint64_t kSlowRate = kSlowBytes / (2 * kLimit.count());

ApiSettings short_limits() {
  ApiSettings api;
  api.request_time_limit = kLimit;
  api.image_answer_time_limit = kLimit;
  // The slow start is well above this floor.
  api.download_floor_rate = 64 * 1024;
  api.download_floor_window = 1s;
  return api;
}

class UploadFlowTest : public GenerationFlowTest {
 protected:
  UploadFlowTest() : GenerationFlowTest(short_limits(), /*through_relay=*/true) {}
};

TEST_F(UploadFlowTest, AnUploadSlowerThanTheTimeLimitIsSentOnceAndDelivered) {
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer on a busy machine the fake's handling of 8 MiB alone took longer than
  // any limit this test can afford, so times here say nothing about the client; the upload's
  // limits run under ThreadSanitizer in UploadLimits.
  GTEST_SKIP() << "timings under ThreadSanitizer say nothing about the time limits";
#endif
  std::string input = fake_.state().image_bytes;
  input.resize(kInputBytes, 'i');
  std::filesystem::create_directories(folder() / "assets");
  std::ofstream(folder() / "assets/input.png", std::ios::binary) << input;
  AssetNode node;
  node.id = "n-input";
  node.type = "image";
  node.file_path = "assets/input.png";
  node.created_at = "2024-05-01T09:00:00.000Z";
  write([&](LineageDb& db) { return upsert_node(db, node); });
  fake_.update_state([](FakeServiceState& state) { state.video_statuses = {"completed"}; });

  GenerationSpec video;
  video.capability = "video.generate";
  video.node_type = "video";
  video.model = "sora-2";
  video.values = {
      {"prompt", "a fox at dusk"}, {"duration", 8}, {"resolution", "720p"}, {"aspect", "16:9"}};
  video.inputs = json::array({{{"nodeId", "n-input"}, {"role", "reference"}}});
  GenerationSpec edit;
  edit.inputs = json::array({{{"nodeId", "n-input"}, {"role", "image"}}});
  struct Case {
    std::string name;
    GenerationSpec spec;
    std::string path;
    std::string file_part;
  };
  const std::vector<Case> cases = {
      {"a video with a reference", video, "/v1/videos", "reference_0"},
      {"an image edit", edit, "/v1/images/edits", "image[]"},
  };
  relay_->set_pace(FakeRelay::Pace::slow_start(kSlowBytes, kSlowRate));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t scheduled = watch_->seconds().size();
    GenerationJob job = record(c.spec, job_kind::Submit{true});
    const std::string node_id = job.node.id;
    const std::string edge_id = job.edge.id;
    const SteadyClock::time_point began = SteadyClock::now();
    start(std::move(job));
    // Delivered (a video's first poll finds it completed), or the attempt failed and waits for
    // its retry.
    const auto until = SteadyClock::now() + kWait;
    while (watch_->seconds().size() == scheduled &&
           stored_edge(edge_id).task_status != "succeeded" && SteadyClock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);
    std::printf("%s: %zu bytes through the slow start, delivered after %lld ms\n", c.name.c_str(),
                kInputBytes, static_cast<long long>(took.count()));

    const std::vector<FakeRequest> posts = fake_.requests_to(c.path);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0].complete);
    ASSERT_TRUE(posts[0].parts.has_value());
    const FakePart& file = posts[0].parts->back();
    EXPECT_EQ(file.name, c.file_part);
    EXPECT_EQ(file.value.size(), input.size());
    EXPECT_TRUE(file.value == input);
    // The upload outlasted the limit.
    EXPECT_GT(took, kLimit);

    ASSERT_TRUE(wait_until_settled());
    EXPECT_EQ(watch_->seconds().size(), scheduled);  // no retry
    const AssetEdge edge = stored_edge(edge_id);
    EXPECT_EQ(edge.task_status, "succeeded");
    EXPECT_EQ(edge.error, std::nullopt);
    ASSERT_TRUE(stored_node(node_id)->file_path.has_value());
    EXPECT_TRUE(std::filesystem::exists(folder() / *stored_node(node_id)->file_path));
  }
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace brim::testing
