#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace brim {
namespace {

// Counts the jobs running at once and remembers the most seen.
class Concurrency {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    most_ = std::max(most_, ++now_);
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --now_;
  }
  std::size_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t now_ = 0;
  std::size_t most_ = 0;
};

// Where jobs wait until the test lets them go. `Opener`, declared after the pool, opens it when a
// failed assertion leaves the test early, so that the pool's destruction does not wait forever.
class Gate {
 public:
  void open() {
    if (!opened_.exchange(true)) latch_.count_down();
  }
  void wait() { latch_.wait(); }

  struct Opener {
    Gate& gate;
    ~Opener() { gate.open(); }
  };

 private:
  std::latch latch_{1};
  std::atomic<bool> opened_{false};
};

TEST(WorkerPool, TheDefaultBoundLeavesRoomForEveryImportBatchAndMore) {
  EXPECT_GE(WorkerPool::default_max_workers(), 48u);
  EXPECT_GE(WorkerPool::default_max_workers(), 4u * std::thread::hardware_concurrency());
  EXPECT_EQ(WorkerPool().max_workers(), WorkerPool::default_max_workers());
  EXPECT_EQ(WorkerPool(0).max_workers(), 1u);
}

TEST(WorkerPool, ManyBlockedJobsNeverExceedTheBoundAndAllRun) {
  for (const std::size_t bound : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(bound);
    constexpr int kJobs = 200;
    Concurrency concurrency;
    Gate release;
    std::latch first_wave(static_cast<std::ptrdiff_t>(bound));
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    {
      WorkerPool pool(bound);
      Gate::Opener opener{release};
      for (int i = 0; i < kJobs; ++i) {
        // Every job blocks until the whole queue is in: spawn must not wait for a worker.
        ASSERT_TRUE(pool.spawn([&] {
          concurrency.enter();
          if (started.fetch_add(1) < static_cast<int>(bound)) first_wave.count_down();
          release.wait();
          concurrency.leave();
          ++finished;
        }));
        ASSERT_LE(pool.worker_count(), bound);
      }
      first_wave.wait();
      // Every worker the bound allows is busy, and no more were started for the queued jobs.
      EXPECT_EQ(pool.worker_count(), bound);
      EXPECT_EQ(started.load(), static_cast<int>(bound));
      release.open();
    }
    EXPECT_EQ(finished.load(), kJobs);
    EXPECT_EQ(concurrency.most(), bound);
  }
}

TEST(WorkerPool, ABoundOfOneRunsJobsInQueueOrder) {
  constexpr int kJobs = 100;
  std::vector<int> order;
  std::mutex order_mutex;
  Gate release;
  {
    WorkerPool pool(1);
    Gate::Opener opener{release};
    ASSERT_TRUE(pool.spawn([&] { release.wait(); }));
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.spawn([&, i] {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }));
    }
  }
  std::vector<int> expected(kJobs);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST(WorkerPool, IdleWorkersAtTheBoundAreWokenForNewJobs) {
  // What the jobs touch outlives the pool, whose destruction waits for them.
  std::latch both(2);
  Gate release;
  constexpr int kRounds = 50;
  constexpr int kBurst = 5;
  std::deque<std::latch> rounds;
  for (int round = 0; round < kRounds; ++round) rounds.emplace_back(kBurst);

  // An idle time far beyond the test: a job left unnoticed by the idle workers would never run.
  WorkerPool pool(2, std::chrono::hours(1));
  Gate::Opener opener{release};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      both.count_down();
      release.wait();
    }));
  }
  both.wait();
  release.open();
  // Both workers exist and go idle; each burst arrives while the pool is at its bound.
  for (std::latch& done : rounds) {
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(pool.spawn([&done] { done.count_down(); }));
    done.wait();
    EXPECT_EQ(pool.worker_count(), 2u);
  }
}

TEST(WorkerPool, JobsReachASpinningWorkerWhateverTheGapBetweenThem) {
  // Gaps below, around and beyond the time a worker polls: a job handed to a worker that stops
  // polling at that moment, or one spawned as it falls asleep, must still run. A lost job hangs.
  using namespace std::chrono_literals;
  for (const auto spin : {50us, 2000us}) {
    for (const std::size_t bound : {std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(::testing::Message() << spin.count() << "us, bound " << bound);
      WorkerPool pool(bound, std::chrono::hours(1), spin);
      for (int i = 0; i < 150; ++i) {
        const std::chrono::microseconds gap((i * 7) % 60 * (spin.count() / 20));
        std::this_thread::sleep_for(gap);
        // A burst now and then: one job goes to the poller, the others to sleeping workers.
        const int burst = i % 10 == 0 ? 5 : 1;
        std::latch done(burst);
        for (int j = 0; j < burst; ++j) ASSERT_TRUE(pool.spawn([&done] { done.count_down(); }));
        done.wait();
        ASSERT_LE(pool.worker_count(), bound);
      }
    }
  }
}

TEST(WorkerPool, AJobQueuedBehindBusyWorkersGetsItsOwnWorkerBelowTheBound) {
  // Each long job holds its worker until the short job has run: with a fixed number of workers
  // the short job would wait for one of them, and the test would never end.
  constexpr int kLong = 6;
  std::promise<void> short_ran;
  auto released = short_ran.get_future().share();
  std::latch long_started(kLong);
  WorkerPool pool;
  for (int i = 0; i < kLong; ++i) {
    ASSERT_TRUE(pool.spawn([&long_started, released] {
      long_started.count_down();
      released.wait();
    }));
  }
  long_started.wait();
  EXPECT_GE(pool.worker_count(), static_cast<std::size_t>(kLong));
  ASSERT_TRUE(pool.spawn([&] { short_ran.set_value(); }));
  released.wait();
}

TEST(WorkerPool, DestructionRunsEveryQueuedJobIncludingOnesQueuedByJobs) {
  for (const std::size_t bound :
       {std::size_t{1}, std::size_t{2}, WorkerPool::default_max_workers()}) {
    SCOPED_TRACE(bound);
    std::atomic<int> ran{0};
    Concurrency concurrency;
    {
      WorkerPool pool(bound);
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pool.spawn([&pool, &ran, &concurrency, i] {
          concurrency.enter();
          ++ran;
          if (i % 5 == 0) (void)pool.spawn([&ran] { ++ran; });
          concurrency.leave();
        }));
      }
    }
    EXPECT_EQ(ran.load(), 24);
    EXPECT_LE(concurrency.most(), bound);
  }
}

TEST(WorkerPool, AThrowingJobDoesNotTakeItsWorkerDown) {
  WorkerPool pool;
  std::promise<void> after;
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.spawn([&] { after.set_value(); }));
  after.get_future().wait();
}

TEST(WorkerPool, IdleWorkersAreReusedAndEndWhenIdleTooLong) {
  // A tiny idle time: workers end between jobs, and a later job starts a new one.
  WorkerPool pool(WorkerPool::default_max_workers(), std::chrono::milliseconds(1));
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    ASSERT_TRUE(pool.spawn([&] { done.set_value(); }));
    done.get_future().wait();
  }
}

TEST(WorkerPool, DrainWaitsForRunningJobsAndStartsNoQueuedOne) {
  // With a spinning worker as well, so that a job handed over while spinning is held back too.
  for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(2000)}) {
    SCOPED_TRACE(spin.count());
    WorkerPool pool(4, std::chrono::seconds(30), spin);
    Gate release;
    Gate::Opener opener{release};
    std::promise<void> running;
    std::atomic<bool> finished{false};
    std::atomic<int> queued_ran{0};
    ASSERT_TRUE(pool.spawn([&] {
      running.set_value();
      release.wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    }));
    running.get_future().wait();

    // The running job holds past a short deadline: the answer says one is left.
    EXPECT_FALSE(pool.drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    EXPECT_EQ(pool.running_count(), 1u);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.spawn([&] { ++queued_ran; }));

    release.open();
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_TRUE(finished.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(pool.running_count(), 0u);

    // Taking work again runs what waited, and later jobs as usual.
    pool.resume();
    std::promise<void> later;
    ASSERT_TRUE(pool.spawn([&] { later.set_value(); }));
    later.get_future().wait();
    for (int i = 0; i < 200 && queued_ran.load() < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(queued_ran.load(), 5);
  }
}

TEST(WorkerPool, ADrainedPoolDropsItsQueuedJobsAtDestructionAndResumesAfterIdleWorkersEnded) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2);
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.spawn([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 0);

  // Every worker ends idle while the pool drains; resuming starts new ones for the queue.
  WorkerPool pool(2, std::chrono::milliseconds(1));
  std::promise<void> first;
  ASSERT_TRUE(pool.spawn([&] { first.set_value(); }));
  first.get_future().wait();
  EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  std::promise<void> waited;
  ASSERT_TRUE(pool.spawn([&] { waited.set_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pool.resume();
  waited.get_future().wait();
}

}  // namespace
}  // namespace brim
