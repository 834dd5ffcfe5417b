// A project closed and opened again while the observer polls its video: the project opens beside
// the running generation, a search reads it, the resume leaves the edge to its job, and the job
// finishes into the project.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "desktop_core/generation/generation_fixture.h"
#include "desktop_core/generation/start.h"
#include "desktop_core/graph/gallery_search.h"
#include "desktop_core/graph/reading.h"

namespace brim {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class VideoReopenTest : public testing::AccountTest {
 protected:
  VideoReopenTest() {
    fake_.script("GET", "/v1/catalog",
                 {FakeAnswer::json(200, std::string(testing::kGenerationCatalog))});
    DesktopCoreOptions options;  // the observer's own threads
    options.clock = clock_;
    options.resume_pending = resume_generation_jobs;
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    core_ = start_desktop_core(fake_.base_url(), provider_, events_, false, options);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<testing::RecordingSink> events_ = std::make_shared<testing::RecordingSink>();
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(VideoReopenTest, AProjectReopenedWhileItsVideoIsPolledOpensIsSearchedAndGetsTheVideo) {
  const std::string status_path = "/v1/videos/" + fake_.state().video_task_id;
  fake_.script("GET", status_path, {FakeAnswer::json(200, R"({"status":"running"})")});
  sign_in();
  auto project = create_or_recover_project(core_, home_.home() / "work", "Reel", std::nullopt);
  ASSERT_TRUE(project) << project.error().message;
  const std::string project_id = project->path;

  CoreGenerateRequest request;
  request.project_id = project_id;
  request.capability = "video.generate";
  request.provider = "acme";
  request.values = json{{"prompt", "waves"}, {"duration", 4}};
  auto started = create_generation(core_, request);
  ASSERT_TRUE(started) << started.error().message;
  const std::string node_id = started->at("nodeId").get<std::string>();
  const std::string edge_id = started->at("edgeId").get<std::string>();

  // Submitted, accepted and polled once: the job now waits 2 seconds on the manual clock.
  ASSERT_TRUE(eventually([&] { return fake_.requests_to(status_path).size() >= 1; }));

  ASSERT_TRUE(close_active_project(*core_));
  // Held only by its generation, the project can be searched...
  const std::vector<RecentEntry> registered = {{project_id, "Reel", ""}};
  auto searched = search_gallery(*core_, registered, GalleryQuery{});
  ASSERT_TRUE(searched) << searched.error().message;
  EXPECT_TRUE(searched->unavailable_projects.empty());
  // ...and opened again; its running edge stays with the job that follows it.
  auto reopened = open_project_at(core_, project_id);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_TRUE(core_->live_edges().contains({project_id, edge_id}));

  fake_.script("GET", status_path, {FakeAnswer::json(200, R"({"status":"completed"})")});
  fake_.script("GET", "/v1/usage",
               {FakeAnswer::json(200, R"([{"billingStatus":"settled","charged":5}])")});
  const auto finished = [&] {
    clock_->advance(std::chrono::seconds(2));
    auto graph = read_project_graph(*core_, project_id);
    return graph && !graph->edges.empty() && graph->edges[0].task_status == "succeeded";
  };
  ASSERT_TRUE(eventually(finished)) << "the video never finished";
  // The job has let its edge go after its last write.
  ASSERT_TRUE(eventually([&] { return !core_->live_edges().contains({project_id, edge_id}); }));

  auto graph = read_project_graph(*core_, project_id);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->nodes.size(), 1u);
  ASSERT_EQ(graph->edges.size(), 1u);
  EXPECT_EQ(graph->nodes[0].title, "video");
  ASSERT_TRUE(graph->nodes[0].file_path);
  EXPECT_EQ(testing::read_file(std::filesystem::path(project_id) / *graph->nodes[0].file_path),
            fake_.state().video_bytes);
  EXPECT_TRUE(graph->nodes[0].in_gallery);
  EXPECT_EQ(graph->edges[0].billing_status, "settled");
  EXPECT_EQ(graph->edges[0].cost, 5.0);
  // One submission, never a second job for the edge.
  EXPECT_EQ(fake_.requests_to("/v1/videos").size(), 1u);
  EXPECT_TRUE(lines().empty());

  // A search now finds the delivered video.
  searched = search_gallery(*core_, registered, GalleryQuery{});
  ASSERT_TRUE(searched) << searched.error().message;
  ASSERT_EQ(searched->items.size(), 1u);
  EXPECT_EQ(searched->items[0].node.id, node_id);
}

}  // namespace
}  // namespace brim
