/*
 * Tests the observer's retry rules: the backoff table, which error codes count as retryable, where
 * retry_observer_job and schedule_observer_job place a job, how closed queues are reported, and
 * how LiveEdgeSet tokens keep an edge live. QueueProbe replaces the observer threads with a
 * spawn_observer that only keeps the two receivers, so every job sent stays queued and the test
 * pulls it out with try_recv to look at its due time and type.
 */
#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_core/graph/core.h"
#include "desktop_core/observer/generation_job.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

using namespace std::chrono_literals;

// Counts 0 and 1 both give 2 s, then each step doubles: 2 gives 4 s up to 5 giving 32 s; 6 would
// give 64 s and is capped to 60 s. The largest uint64 count still gives 60 s.
TEST(ObserverRetry, BackoffDoublesFromTwoSecondsAndStopsAtSixty) {
  const std::vector<std::pair<std::uint64_t, std::chrono::seconds>> table = {
      {0, 2s}, {1, 2s},  {2, 4s},  {3, 8s},  {4, 16s},
      {5, 32s}, {6, 60s}, {7, 60s}, {64, 60s}, {std::numeric_limits<std::uint64_t>::max(), 60s}};
  for (const auto& [attempts, delay] : table) {
    EXPECT_EQ(backoff_delay(attempts), delay) << attempts;
  }
}

TEST(ObserverRetry, RetryableCodesAreTheTransientOnes) {
  for (std::string_view code :
       {"api_transient", "api_unavailable", "auth_unavailable", "submission_ambiguous"}) {
    EXPECT_TRUE(is_retryable_error_code(code)) << code;
  }
  // "API_TRANSIENT" fails where "api_transient" passes, so matching is case-sensitive.
  for (std::string_view code : {"api_error", "not_authenticated", "local_error", "API_TRANSIENT"}) {
    EXPECT_FALSE(is_retryable_error_code(code)) << code;
  }
}

// A core without observer threads: jobs stay in the queues where the test can look at them.
struct QueueProbe {
  std::shared_ptr<DesktopCore> core;
  std::optional<Receiver<WorkerJob>> jobs;
  std::optional<Receiver<DelayedJob>> delayed;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::mutex mutex;
  std::vector<std::string> lines;

  QueueProbe() {
    DesktopCoreOptions options;
    // The clock and callbacks are set before start_desktop_core, which takes them from the options
    // at start.
    options.clock = clock;
    options.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    // Keeping the receivers instead of starting threads means nothing takes jobs off the queues.
    options.spawn_observer = [this](std::weak_ptr<DesktopCore>, Receiver<WorkerJob> j,
                                    Receiver<DelayedJob> d) {
      jobs.emplace(std::move(j));
      delayed.emplace(std::move(d));
    };
    core = start_desktop_core("https://api.example.test", nullptr, nullptr, false, options);
  }
};

// A job needs a connection of its own; one project folder serves every job of a test.
GenerationJob job_for_edge(std::string edge_id) {
  // Static, so the folder is created once and shared by every call in the process.
  static testing::TempDir folder;
  auto db = open_lineage_db(folder.path());
  if (!db) throw std::runtime_error(db.error());
  GenerationJob job{.node = {},
                    .edge = {},
                    .kind = job_kind::Poll{},
                    .db = std::move(*db),
                    .project_lock = {},
                    .project_id = "/p",
                    .inputs = {},
                    .credential = {},
                    .attempts = 0,
                    .live = {}};
  job.edge.id = std::move(edge_id);
  return job;
}

TEST(ObserverRetry, RetriesGoToTheSchedulerWithTheBackoffAndWriteOneLineAtTheFifth) {
  QueueProbe probe;
  GenerationJob job = job_for_edge("edge-7");
  const CoreError error = core_error(codes::kApiTransient, "busy");
  std::vector<std::chrono::seconds> delays;
  // A job sent with attempts n is held for backoff_delay(n + 1): attempts 0 waits 2 s, attempts 1
  // waits 4 s, and attempts 5 and 6 both wait 60 s.
  for (int i = 0; i < 7; ++i) {
    const auto before = probe.clock->now();
    retry_observer_job(*probe.core, std::move(job), error, RetryDelay::kBackoff);
    auto held = probe.delayed->try_recv();
    ASSERT_TRUE(held.has_value());
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(held->due - before));
    ASSERT_NE(dynamic_cast<GenerationJobTask*>(held->job.get()), nullptr);
    // The next failure of the same job: it comes back with the count the retry gave it.
    job = job_for_edge("edge-7");
    job.attempts = static_cast<std::uint64_t>(i + 1);
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  // Seven retries give a single line, with the edge id and the error's code.
  EXPECT_EQ(probe.lines, std::vector<std::string>{"desktop core observer edge-7: api_transient"});

  // A fixed retry waits 60 s whatever the count, and still counts.
  job = job_for_edge("edge-8");
  const auto before = probe.clock->now();
  retry_observer_job(*probe.core, std::move(job), error, RetryDelay::kFixed);
  auto held = probe.delayed->try_recv();
  ASSERT_TRUE(held.has_value());
  // The due time is a Clock time point, so 60 s is cast to Clock::duration before comparing.
  EXPECT_EQ(held->due - before, std::chrono::duration_cast<Clock::duration>(60s));
}

TEST(ObserverRetry, AZeroDelayGoesStraightToTheWorkersAndAClosedQueueIsReported) {
  QueueProbe probe;
  // A zero delay skips the scheduler: the job lands in the worker queue and the delayed queue
  // stays empty.
  ASSERT_TRUE(schedule_observer_job(*probe.core, job_for_edge("e"), 0s));
  EXPECT_TRUE(probe.jobs->try_recv().has_value());
  EXPECT_FALSE(probe.delayed->try_recv().has_value());

  // Dropping both receivers closes the queues, so the sends below fail, each with its own message.
  probe.jobs.reset();
  probe.delayed.reset();
  auto now = enqueue_observer_job(*probe.core, job_for_edge("e"));
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().message, "generation observer is unavailable");
  auto later = schedule_observer_job(*probe.core, job_for_edge("e"), 2s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "generation scheduler is unavailable");

  // With both queues closed the retry has nowhere to go; the line reports core_unavailable, not
  // the error's own local_error.
  retry_observer_job(*probe.core, job_for_edge("lost"), core_error(codes::kLocalError, "x"),
                     RetryDelay::kBackoff);
  EXPECT_EQ(probe.lines, std::vector<std::string>{"desktop core observer lost: core_unavailable"});
}

// Edges are keyed by project and edge id: add gives a token only while the pair is not live, and
// the same edge id in another project is a separate key.
TEST(LiveEdges, AnEdgeIsLiveOnceAndUntilItsTokenIsGone) {
  auto set = std::make_shared<LiveEdgeSet>();
  auto first = set->add("/p", "e1");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(set->add("/p", "e1").has_value());
  auto other_project = set->add("/q", "e1");
  EXPECT_TRUE(other_project.has_value());

  // The token moves with its job; only the last holder's end releases the edge.
  LiveEdgeToken moved = std::move(*first);
  // Resetting the moved-from optional leaves the edge live, since the token now sits in moved.
  first.reset();
  EXPECT_TRUE(set->contains({"/p", "e1"}));
  moved.reset();
  EXPECT_FALSE(set->contains({"/p", "e1"}));
  // The snapshot lists only the pairs whose tokens still exist.
  EXPECT_EQ(set->snapshot(), (std::set<LiveEdgeKey>{{"/q", "e1"}}));
  EXPECT_TRUE(set->add("/p", "e1").has_value());
}

}  // namespace
}  // namespace brim
