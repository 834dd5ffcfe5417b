// Background commands on the application's worker pool: a burst of queued calls stays within the
// pool's bound, and every call is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>

#include "commands/dispatch.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/graph/gallery_membership.h"
#include "desktop_core/graph/nodes.h"
#include "desktop_core/graph/projects.h"
#include "platform/worker_pool.h"
#include "storage/registry.h"
#include "support/temp_dir.h"

namespace brim::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Hands jobs to a real pool; each job first waits for the gate, so the test can queue the whole
// burst before any search runs, and counts how many jobs run at once.
class GatedPoolApp : public AppHandle {
 public:
  explicit GatedPoolApp(WorkerPool& pool) : pool_(pool) {}
  platform::AssetScope& asset_scope() override { return scope_; }
  void emit_event(std::string_view, std::string) override {}
  platform::Opener& opener() override { std::abort(); }
  MsgResult<void> spawn_blocking(std::move_only_function<void()> job) override {
    return pool_.spawn([this, job = std::move(job)]() mutable {
      gate_.wait();
      {
        std::lock_guard lock(mutex_);
        most_ = std::max(most_, ++running_);
      }
      job();
      std::lock_guard lock(mutex_);
      --running_;
    });
  }

  void open_gate() {
    if (!opened_.exchange(true)) gate_.count_down();
  }
  std::size_t most_running() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  WorkerPool& pool_;
  platform::AssetScope scope_;
  std::latch gate_{1};
  std::atomic<bool> opened_{false};
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::size_t most_ = 0;
};

// Collects the replies of many calls.
struct Replies {
  explicit Replies(std::ptrdiff_t expected) : all(expected) {}
  std::mutex mutex;
  std::vector<Reply> received;
  std::latch all;

  Responder responder() {
    return Responder([this](Reply reply) {
      {
        std::lock_guard lock(mutex);
        received.push_back(std::move(reply));
      }
      all.count_down();
    });
  }
};

class NullSink : public CoreEventSink {
 public:
  void emit(DesktopCoreChange) override {}
};

TEST(BackgroundPool, AThousandQueuedSearchesStayWithinTheBoundAndAllAnswer) {
  testing::FakeHome home;
  DesktopCoreOptions options;
  options.spawn_observer = nullptr;
  auto core = start_desktop_core("https://api.example.test", nullptr, std::make_shared<NullSink>(),
                                 false, options);
  auto project = create_or_recover_project(core, home.home() / "work", "Atlas", std::nullopt);
  ASSERT_TRUE(project) << project.error().message;
  ASSERT_TRUE(remember_recent_project(*project));
  auto node = create_origin_node(*core, project->path, "text", std::string("Hit"),
                                 std::string("found"), std::nullopt, std::nullopt);
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE(change_gallery_membership(*core, project->path, std::vector{node->id}, true));

  constexpr std::size_t kBound = 6;
  constexpr int kCalls = 1000;
  Replies replies(kCalls);
  WorkerPool pool(kBound);
  auto app = std::make_shared<GatedPoolApp>(pool);
  // A failed assertion below must not leave the pool's destruction waiting at a closed gate.
  struct OpenAtExit {
    GatedPoolApp& app;
    ~OpenAtExit() { app.open_gate(); }
  } open_at_exit{*app};
  const CommandEnv env{AppState{core, nullptr, nullptr}, app};
  for (int i = 0; i < kCalls; ++i) {
    Invocation call{"gallery_search", json{{"query", json::object()}}, replies.responder()};
    ASSERT_TRUE(dispatch_command(env, call));
    ASSERT_LE(pool.worker_count(), kBound);
  }
  // The whole burst is queued while the first jobs wait at the gate: the pool has started as many
  // workers as its bound allows and not one more.
  EXPECT_EQ(pool.worker_count(), kBound);
  app->open_gate();
  replies.all.wait();

  EXPECT_LE(app->most_running(), kBound);
  EXPECT_LE(pool.worker_count(), kBound);
  ASSERT_EQ(replies.received.size(), static_cast<std::size_t>(kCalls));
  std::set<std::string> distinct;
  for (const Reply& reply : replies.received) {
    ASSERT_TRUE(reply.resolved) << reply.text;
    distinct.insert(reply.text);
  }
  // Every search found the same page: the one Gallery node, and no project it could not read.
  ASSERT_EQ(distinct.size(), 1u);
  const json page = json::parse(*distinct.begin());
  ASSERT_EQ(page.at("items").size(), 1u);
  EXPECT_EQ(page.at("items")[0].at("node").at("id"), node->id);
  EXPECT_EQ(page.at("unavailableProjects"), json::array());
}

}  // namespace
}  // namespace brim::commands
