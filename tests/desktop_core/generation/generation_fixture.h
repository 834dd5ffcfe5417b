// A signed-in account over the fake service and a desktop core whose observer queues are held by
// the test instead of worker threads: whatever a start or a resume queues stays there for the
// test to look at. Diagnostic lines are recorded.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop_core/credentials/account_fixture.h"
#include "desktop_core/generation/resume.h"
#include "desktop_core/graph/projects.h"
#include "desktop_core/observer/generation_job.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"

namespace brim::testing {

// An image capability (its prompt as a text input) and a video capability with the values that
// decide its duration and size.
inline constexpr std::string_view kGenerationCatalog = R"({"version":"1","capabilities":[
  {"id":"image.generate","label":"Image","output":"image","providers":[
    {"provider":"acme","model":"pix-1","label":"Pix","creditsPerCall":1,
     "inputs":[{"role":"prompt","type":"text","min":1,"max":1}],"params":[]}]},
  {"id":"video.generate","label":"Video","output":"video","providers":[
    {"provider":"acme","model":"reel-1","label":"Reel","creditsPerCall":5,
     "inputs":[{"role":"prompt","type":"text","min":1,"max":1}],
     "params":[{"key":"duration","type":"number"},{"key":"resolution","type":"string"},
               {"key":"aspect","type":"string"}]}]}]})";

class GenerationTest : public AccountTest {
 protected:
  GenerationTest() {
    fake_.script("GET", "/v1/catalog", {FakeAnswer::json(200, std::string(kGenerationCatalog))});
    DesktopCoreOptions options;
    options.spawn_observer = [this](std::weak_ptr<DesktopCore>, Receiver<WorkerJob> jobs,
                                    Receiver<DelayedJob> delayed) {
      jobs_ = std::move(jobs);
      delayed_ = std::move(delayed);
    };
    options.resume_pending = resume_generation_jobs;
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    core_ = start_desktop_core(fake_.base_url(), provider_, events_, false, options);
  }

  // Creates and opens a project; clears the notices.
  std::string open_project(const std::string& name = "Board") {
    auto project = create_or_recover_project(core_, home_.home() / "work", name, std::nullopt);
    EXPECT_TRUE(project) << project.error().message;
    events_->take();
    return project ? project->path : std::string();
  }

  // Every job queued since the last call, in queue order.
  std::vector<GenerationJob*> take_queued() {
    std::vector<GenerationJob*> out;
    while (auto job = jobs_.try_recv()) {
      taken_.push_back(std::move(*job));
      auto* task = dynamic_cast<GenerationJobTask*>(taken_.back().get());
      EXPECT_NE(task, nullptr);
      if (task) out.push_back(&task->job());
    }
    return out;
  }
  // Drops the jobs taken so far (their connections, holds and live-edge tokens).
  void drop_taken() { taken_.clear(); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

  // The project's graph through a connection of its own.
  ProjectGraph graph_of(const std::string& project) {
    auto db = open_lineage_db(project);
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    auto graph = load_graph(*db);
    EXPECT_TRUE(graph) << graph.error();
    return graph ? *graph : ProjectGraph{};
  }

  std::shared_ptr<RecordingSink> events_ = std::make_shared<RecordingSink>();
  Receiver<WorkerJob> jobs_;
  Receiver<DelayedJob> delayed_;
  std::vector<WorkerJob> taken_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A generated node and its edge as a start records them, with the given task state.
struct SeededEdge {
  std::string id;
  std::optional<std::string> task_status;
  std::optional<std::string> task_ref;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> owner = std::nullopt;
};

// Writes `seeded` into the project's database through a connection of its own, each with its
// child node "n-" + the edge id, created one second apart in the given order.
inline void seed_edges(const std::string& project, const std::vector<SeededEdge>& seeded) {
  auto db = open_lineage_db(project);
  ASSERT_TRUE(db) << db.error();
  int second = 0;
  for (const auto& s : seeded) {
    const std::string created = fmt::format("2024-05-01T09:{:02}:{:02}.000Z", second / 60,
                                            second % 60);
    ++second;
    AssetNode node;
    node.id = "n-" + s.id;
    node.type = "video";
    node.title = "video (generating...)";
    node.created_at = created;
    AssetEdge edge;
    edge.id = s.id;
    edge.child_node_id = node.id;
    edge.capability = "video.generate";
    edge.provider = "acme";
    edge.model = "reel-1";
    edge.params = *JsonText::from_value(nlohmann::json{
        {"inputs", nlohmann::json::array()}, {"values", {{"prompt", "waves"}}}});
    edge.task_status = s.task_status;
    edge.task_ref = s.task_ref;
    edge.idempotency_key = s.idempotency_key;
    edge.owner_account_id = s.owner;
    edge.created_at = created;
    auto stored = insert_generation(*db, node, edge);
    ASSERT_TRUE(stored) << stored.error();
  }
}

}  // namespace brim::testing
