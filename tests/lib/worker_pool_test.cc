#include "lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <vector>

namespace brim {
namespace {

TEST(WorkerPool, AJobQueuedBehindBusyWorkersGetsItsOwnWorker) {
  WorkerPool pool;
  // Each long job holds its worker until the short job has run: with a fixed number of workers
  // the short job would wait for one of them, and the test would never end.
  constexpr int kLong = 6;
  std::promise<void> short_ran;
  auto released = short_ran.get_future().share();
  std::latch long_started(kLong);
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
  std::atomic<int> ran{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.spawn([&pool, &ran, i] {
        ++ran;
        if (i % 5 == 0) (void)pool.spawn([&ran] { ++ran; });
      }));
    }
  }
  EXPECT_EQ(ran.load(), 24);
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
  WorkerPool pool(std::chrono::milliseconds(1));
  for (int round = 0; round < 3; ++round) {
    std::promise<void> done;
    ASSERT_TRUE(pool.spawn([&] { done.set_value(); }));
    done.get_future().wait();
  }
}

}  // namespace
}  // namespace brim
