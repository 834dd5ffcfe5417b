// A desktop core with its real observer threads on a manual clock, signed in to the fake
// service, with one open project; generation jobs are built here directly and handed to the
// workers. The scheduler's queue is watched on the way, so a test sees every delayed job with
// its delay before it moves the clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.h"
#include "desktop_core/credentials/account_fixture.h"
#include "desktop_core/generation/lifecycle.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/graph/projects.h"
#include "desktop_core/observer/generation_job.h"
#include "storage/db/lineage_read.h"
#include "storage/db/lineage_write.h"
#include "support/fake_service_relay.h"

namespace brim::testing {

using namespace std::chrono_literals;

// How long a wait for the observer may take before it counts as a failure. Generous: under
// ThreadSanitizer on two busy cores the 12 MiB image delivery alone takes some 13 s.
inline constexpr auto kWait = std::chrono::seconds(60);

// Records notices and lets a test wait for them.
class WaitingSink : public CoreEventSink {
 public:
  void emit(DesktopCoreChange change) override {
    {
      std::lock_guard lock(mutex_);
      changes_.push_back(std::move(change));
    }
    ready_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, kWait, [&] { return changes_.size() >= count; });
  }
  std::vector<DesktopCoreChange> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    changes_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<DesktopCoreChange> changes_;
};

// What the test saw pass to the scheduler: the delay of every job (its deadline less the clock's
// now when it was sent), in order.
struct SchedulerWatch {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Clock::duration> delays;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return ready.wait_for(lock, kWait, [&] { return delays.size() >= count; });
  }
  std::vector<std::chrono::seconds> seconds() {
    std::lock_guard lock(mutex);
    std::vector<std::chrono::seconds> out;
    for (auto d : delays) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    return out;
  }
};

struct GenerationSpec {
  std::string capability = "image.generate";
  std::string node_type = "image";
  std::optional<std::string> model = "gpt-image-1";
  nlohmann::json values = {{"prompt", "a red fox"}};
  nlohmann::json inputs = nlohmann::json::array();  // the stored [{"nodeId", "role"}]
  std::vector<std::string> parents;                 // the edge's parent nodes
  std::optional<std::string> task_status;
  std::optional<std::string> task_ref;
  bool attempted = false;
};

class GenerationFlowTest : public ::testing::Test {
 protected:
  // `api`: the settings of the exchanges with the service. `through_relay`: the core reaches the
  // fake through `relay_`, whose pace a test sets.
  explicit GenerationFlowTest(ApiSettings api = {}, bool through_relay = false) {
    if (through_relay) relay_ = std::make_unique<FakeRelay>(fake_.port());
    const std::string base_url = relay_ ? relay_->base_url() : fake_.base_url();
    AccountProviderOptions provider_options;
    provider_options.api = api;
    provider_ = std::make_shared<AccountProvider>(base_url, store_, account_sink_,
                                                  std::move(provider_options));
    DesktopCoreOptions options;
    options.clock = clock_;
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    options.observer_step_hook = [this](std::string_view edge_id) {
      std::function<void(std::string_view)> hook;
      {
        std::lock_guard lock(lines_mutex_);
        hook = step_hook_;
      }
      if (hook) hook(edge_id);
    };
    options.spawn_observer = [watch = watch_](std::weak_ptr<DesktopCore> core,
                                              Receiver<WorkerJob> jobs,
                                              Receiver<DelayedJob> scheduled) {
      // A forwarder between the core's scheduler queue and the real scheduler; it ends when the
      // core (and with it every sender) is gone.
      auto [to_scheduler, scheduler_side] = make_channel<DelayedJob>();
      std::shared_ptr<Clock> clock = core.lock()->clock();
      std::thread([watch, clock, from = std::move(scheduled),
                   to = std::move(to_scheduler)]() mutable {
        while (std::optional<DelayedJob> next = from.recv()) {
          if (next->job) {
            std::lock_guard lock(watch->mutex);
            watch->delays.push_back(next->due - clock->now());
          }
          watch->ready.notify_all();
          if (!to.send(std::move(*next))) return;
        }
      }).detach();
      spawn_observer_threads(std::move(core), std::move(jobs), std::move(scheduler_side));
    };
    core_ = start_desktop_core(base_url, provider_, sink_, false, options);
    const FakeServiceState state = fake_.state();
    auto installed = provider_->install_account_session(InstalledDeviceSession{
        base_url, state.user_id, state.email, state.device_session_id,
        state.access_expires_at, state.access_token, state.refresh_token});
    EXPECT_TRUE(installed) << installed.error().message;
    auto project = create_or_recover_project(core_, home_.home() / "work", "Flow", std::nullopt);
    EXPECT_TRUE(project) << project.error().message;
    project_ = project ? *project : Project{};
    requests_before_ = fake_.requests().size();
    sink_->clear();
  }

  // A worker may still hold the core for a moment; it must let go before the fake and the
  // recorded lines go away.
  ~GenerationFlowTest() override {
    std::weak_ptr<DesktopCore> weak = core_;
    core_.reset();
    for (int i = 0; i < 20000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
  }

  // Records a pending generation (node and edge) in the open project and builds its job, as the
  // start does: a connection of its own, a generation hold of the project lock, a live token.
  GenerationJob record(const GenerationSpec& spec, ObserverJobKind kind) {
    AssetNode node;
    node.id = "n-" + new_uuid_v4();
    node.type = spec.node_type;
    node.title = spec.node_type + " (generating...)";
    node.created_at = "2024-05-01T09:30:00.000Z";
    AssetEdge edge;
    edge.id = "e-" + new_uuid_v4();
    edge.parent_node_ids = spec.parents;
    edge.child_node_id = node.id;
    edge.capability = spec.capability;
    edge.provider = "openai";
    edge.model = spec.model;
    nlohmann::json params = {{"inputs", spec.inputs}, {"values", spec.values}};
    if (spec.attempted) params["submission"] = {{"attempted", true}};
    edge.params = *JsonText::from_value(params);
    edge.task_status = spec.task_status;
    edge.task_ref = spec.task_ref;
    edge.created_at = node.created_at;
    edge.idempotency_key = "gen-" + new_uuid_v4();
    edge.owner_account_id = fake_.state().user_id;

    write([&](LineageDb& db) { return insert_generation(db, node, edge); });
    // The duplicate connection takes the write gate while it opens: not under it.
    auto job = with_active_project(
        *core_, std::nullopt, Gate::kRead, [&](ActiveProject& active) -> Result<GenerationJob> {
          auto db = active.db.open_duplicate();
          if (!db) return std::unexpected(as_local_error(db.error()));
          ASSIGN_OR_RETURN(ProjectLock hold, retain_project_lock(active.lock));
          auto live = core_->live_edges().add(active.project.path, edge.id);
          return GenerationJob{.node = node,
                               .edge = edge,
                               .kind = std::move(kind),
                               .db = std::move(*db),
                               .project_lock = std::move(hold),
                               .project_id = active.project.path,
                               .inputs = std::nullopt,
                               .credential = std::nullopt,
                               .attempts = 0,
                               .live = std::move(*live)};
        });
    EXPECT_TRUE(job) << job.error().message;
    return std::move(*job);
  }

  std::filesystem::path folder() const { return project_.path; }

  // A write to the open project under the core's locks.
  void write(const std::function<MsgResult<void>(LineageDb&)>& change) {
    auto written = with_active_project(*core_, std::nullopt, Gate::kWrite,
                                       [&](ActiveProject& active) -> Result<void> {
                                         if (auto done = change(active.db); !done) {
                                           return std::unexpected(as_local_error(done.error()));
                                         }
                                         return {};
                                       });
    ASSERT_TRUE(written) << written.error().message;
  }

  void start(GenerationJob job) { ASSERT_TRUE(enqueue_observer_job(*core_, std::move(job))); }

  // The stored edge and node of a generation.
  AssetEdge stored_edge(const std::string& id) {
    auto graph = read_graph();
    for (const AssetEdge& edge : graph.edges) {
      if (edge.id == id) return edge;
    }
    ADD_FAILURE() << "no edge " << id;
    return {};
  }
  std::optional<AssetNode> stored_node(const std::string& id) {
    for (const AssetNode& node : read_graph().nodes) {
      if (node.id == id) return node;
    }
    return std::nullopt;
  }
  ProjectGraph read_graph() {
    auto db = open_lineage_db(project_.path);
    EXPECT_TRUE(db) << db.error();
    auto graph = load_graph(*db);
    EXPECT_TRUE(graph) << graph.error();
    return graph ? *graph : ProjectGraph{};
  }

  // Waits for `count` requests more than there were when the fixture was ready.
  bool wait_requests(std::size_t count) {
    return fake_.wait_for_requests(requests_before_ + count, kWait);
  }
  // The paths of the requests since the fixture was ready, the query kept after "?".
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    auto all = fake_.requests();
    for (std::size_t i = requests_before_; i < all.size(); ++i) {
      out.push_back(all[i].query.empty() ? all[i].path : all[i].path + "?" + all[i].query);
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  // Runs `hook` on the worker before every step of a generation job from now on.
  void set_step_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(lines_mutex_);
    step_hook_ = std::move(hook);
  }
  // Waits until no job of this project is live any more (every job has been dropped).
  bool wait_until_settled() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      bool live = false;
      for (const auto& key : core_->live_edges().snapshot()) live |= key.first == project_.path;
      if (!live) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  FakeHome home_;
  FakeService fake_;
  std::unique_ptr<FakeRelay> relay_;
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<CredentialStore> store_ = std::make_shared<CredentialStore>(secrets_);
  std::shared_ptr<RecordingAccountSink> account_sink_ = std::make_shared<RecordingAccountSink>();
  std::shared_ptr<AccountProvider> provider_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<SchedulerWatch> watch_ = std::make_shared<SchedulerWatch>();
  std::shared_ptr<WaitingSink> sink_ = std::make_shared<WaitingSink>();
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> step_hook_;
  std::shared_ptr<DesktopCore> core_;
  Project project_;
  std::size_t requests_before_ = 0;
};

}  // namespace brim::testing
