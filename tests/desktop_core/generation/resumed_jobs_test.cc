// Resumed generations on the observer's own threads: a project closed and opened again while
// its video is polled (it opens beside the running generation, a search reads it, the resume
// leaves the edge to its job, and the job finishes into the project), resumed submissions
// that the owner check stops, and ones whose input file can no longer be used.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/clock.h"
#include "desktop_core/generation/generation_fixture.h"
#include "desktop_core/generation/start.h"
#include "desktop_core/graph/deletion.h"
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

class ResumedJobsTest : public testing::AccountTest {
 protected:
  ResumedJobsTest() {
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

TEST_F(ResumedJobsTest, AProjectReopenedWhileItsVideoIsPolledOpensIsSearchedAndGetsTheVideo) {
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

// The owner check at the first run of resumed submissions: one without an owner and one of another
// account are dropped with their line, stay pending in the database, and are never sent.
TEST_F(ResumedJobsTest, ResumedSubmissionsWithoutOrOfAnotherOwnerAreDroppedAndStayPending) {
  sign_in();
  auto project = create_or_recover_project(core_, home_.home() / "work", "Reel", std::nullopt);
  ASSERT_TRUE(project) << project.error().message;
  testing::seed_edges(project->path,
                      {{"e-ownerless", std::nullopt, std::nullopt, "gen-1", std::nullopt},
                       {"e-foreign", std::nullopt, std::nullopt, "gen-2", "u-other"}});
  ASSERT_TRUE(close_active_project(*core_));
  ASSERT_TRUE(open_project_at(core_, project->path));

  ASSERT_TRUE(eventually([&] { return lines().size() >= 2; }));
  auto seen = lines();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"desktop core observer e-foreign: account_mismatch",
                                      "desktop core observer e-ownerless: recovery_deferred"}));
  ASSERT_TRUE(eventually([&] { return core_->live_edges().snapshot().empty(); }));
  auto graph = read_project_graph(*core_, project->path);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->edges.size(), 2u);
  for (const auto& edge : graph->edges) {
    EXPECT_EQ(edge.task_status, std::nullopt);
    EXPECT_EQ(edge.params.text(), R"({"inputs":[],"values":{"prompt":"waves"}})");
  }
  EXPECT_TRUE(fake_.requests_to("/v1/videos").empty());
}

// An input that can no longer be used, changed while the project was closed: the resumed
// submission cannot send it, so the generation ends "failed" with the reason instead of waiting
// for a file that will not come back, and nothing is sent. The result's node can then be
// deleted; the input's can when its file is gone, while one whose file leads out of the project
// still refuses, touching nothing outside.
TEST_F(ResumedJobsTest, AResumedSubmissionWhoseInputIsGoneEndsFailed) {
  namespace fs = std::filesystem;
  sign_in();
  const fs::path outside = home_.home() / "elsewhere";
  fs::create_directories(outside);
  const fs::path outside_png = outside / "ref.png";
  { std::ofstream(outside_png, std::ios::binary) << fake_.state().image_bytes; }

  const std::string outside_message = "Asset path resolves outside the project assets directory.";
  const std::string loop_message =
      "Could not resolve asset file: Too many levels of symbolic links (os error 40)";
  const std::string folder_message =
      "Project assets directory must stay inside the project folder.";
  struct Case {
    const char* what;
    const char* capability;
    const char* model;
    // Changes the input's file (`file` in the project's assets folder) while the project is closed.
    void (*change)(const fs::path& file, const fs::path& outside);
    std::string error;
    std::string input_delete_error;  // empty: the input's node can be deleted
  };
  const auto link_out = [](const fs::path& file, const fs::path& out) {
    fs::remove(file);
    fs::create_symlink(out / "ref.png", file);
  };
  const std::vector<Case> cases = {
      {"deleted", "image.generate", "img-1",
       [](const fs::path& file, const fs::path&) { fs::remove(file); },
       "node n-ref asset is missing", ""},
      {"a link out of the project", "image.generate", "img-1", link_out,
       "node n-ref asset cannot be used: " + outside_message, outside_message},
      {"a link to itself", "image.generate", "img-1",
       [](const fs::path& file, const fs::path&) {
         fs::remove(file);
         fs::create_symlink(file.filename(), file);
       },
       "node n-ref asset cannot be used: " + loop_message, loop_message},
      {"a video's reference image made a link out", "video.generate", "reel-1", link_out,
       "node n-ref asset cannot be used: " + outside_message, outside_message},
      {"the assets folder made a link out", "image.generate", "img-1",
       [](const fs::path& file, const fs::path& out) {
         fs::remove_all(file.parent_path());
         fs::create_symlink(out, file.parent_path());
       },
       "node n-ref asset cannot be used: " + folder_message, folder_message},
  };
  int row = 0;
  // One row; a failed assertion ends the row, not the table.
  const auto run = [&](const Case& c) {
    auto project = create_or_recover_project(core_, home_.home() / fmt::format("work-{}", row++),
                                             "Edit", std::nullopt);
    ASSERT_TRUE(project) << project.error().message;
    const std::string project_id = project->path;
    const fs::path input_file = fs::path(project_id) / "assets/ref.png";
    fs::create_directories(input_file.parent_path());
    { std::ofstream(input_file, std::ios::binary) << fake_.state().image_bytes; }
    {
      auto db = open_lineage_db(project_id);
      ASSERT_TRUE(db) << db.error();
      AssetNode input;
      input.id = "n-ref";
      input.type = "image";
      input.title = "reference";
      input.file_path = "assets/ref.png";
      input.created_at = "2024-05-01T09:00:00.000Z";
      ASSERT_TRUE(upsert_node(*db, input));
      AssetNode node;
      node.id = "n-edit";
      node.type = c.capability == std::string_view("image.generate") ? "image" : "video";
      node.title = node.type + " (generating...)";
      node.created_at = "2024-05-01T09:00:01.000Z";
      AssetEdge edge;
      edge.id = "e-edit";
      edge.parent_node_ids = {"n-ref"};
      edge.child_node_id = "n-edit";
      edge.capability = c.capability;
      edge.provider = "acme";
      edge.model = c.model;
      // Sent once before the program stopped.
      edge.params = *JsonText::from_value(
          json{{"inputs", json::array({{{"nodeId", "n-ref"}, {"role", "image"}}})},
               {"submission", {{"attempted", true}}},
               {"values", {{"prompt", "a red fox"}}}});
      edge.created_at = node.created_at;
      edge.idempotency_key = "gen-edit";
      edge.owner_account_id = fake_.state().user_id;
      auto stored = insert_generation(*db, node, edge);
      ASSERT_TRUE(stored) << stored.error();
    }
    ASSERT_TRUE(close_active_project(*core_));
    c.change(input_file, outside);
    const std::size_t requests_before = fake_.requests().size();
    ASSERT_TRUE(open_project_at(core_, project_id));

    const auto edge_of = [&]() -> std::optional<AssetEdge> {
      auto graph = read_project_graph(*core_, project_id);
      if (!graph) return std::nullopt;
      for (const AssetEdge& edge : graph->edges) {
        if (edge.id == "e-edit") return edge;
      }
      return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] {
      auto edge = edge_of();
      return edge && edge->task_status == "failed";
    })) << "the resumed submission never ended";
    ASSERT_TRUE(eventually([&] { return !core_->live_edges().contains({project_id, "e-edit"}); }));
    EXPECT_EQ(edge_of()->error, c.error);
    const std::vector<testing::FakeRequest> requests = fake_.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].method, "POST") << requests[i].path;
    }

    auto result_deleted = delete_node_with_descendants(*core_, project_id, "n-edit");
    ASSERT_TRUE(result_deleted) << result_deleted.error().message;
    EXPECT_EQ(*result_deleted, std::vector<std::string>{"n-edit"});
    auto input_deleted = delete_node_with_descendants(*core_, project_id, "n-ref");
    if (c.input_delete_error.empty()) {
      ASSERT_TRUE(input_deleted) << input_deleted.error().message;
      EXPECT_EQ(*input_deleted, std::vector<std::string>{"n-ref"});
    } else {
      ASSERT_FALSE(input_deleted);
      EXPECT_EQ(input_deleted.error().message, c.input_delete_error);
      auto graph = read_project_graph(*core_, project_id);
      ASSERT_TRUE(graph);
      ASSERT_EQ(graph->nodes.size(), 1u);
      EXPECT_EQ(graph->nodes[0].id, "n-ref");
    }
    EXPECT_EQ(testing::read_file(outside_png), fake_.state().image_bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(lines().empty());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c);
  }
}

}  // namespace
}  // namespace brim
