/*
 * Tests the observer threads that a started desktop core runs. Jobs sent to observer_jobs run on
 * worker threads, jobs sent to observer_scheduler run once their due time has passed, and on a
 * ManualClock only advancing that clock releases one. A delayed job the scheduler still holds when
 * the core goes is destroyed without running. Each job writes into a shared Journal under its
 * mutex and notifies its condition variable, so the test thread can wait for a count of entries
 * and then read them.
 */
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_core/graph/core.h"

namespace brim {
namespace {

using namespace std::chrono_literals;

// Records where and when each job ran.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::set<std::string> threads;

  // Gives up after 10 s and returns false, so a caller's ASSERT_TRUE fails instead of the test
  // hanging.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return ran.size() >= count; });
  }
};

class RecordingJob : public ObserverJob {
 public:
  RecordingJob(std::shared_ptr<Journal> journal, std::string name)
      : journal_(std::move(journal)), name_(std::move(name)) {}
  void run(const std::shared_ptr<DesktopCore>& core) override {
    // The buffer is larger than any name the OS keeps, so the name read back is never cut short.
    char thread_name[32] = {};
    pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
    std::lock_guard lock(journal_->mutex);
    // The suffix marks a job that was handed a null core, so a check on the recorded names would
    // show it.
    journal_->ran.push_back(name_ + (core ? "" : " without core"));
    journal_->threads.insert(thread_name);
    journal_->changed.notify_all();
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
};

// Tells when it is dropped: a job releases what it holds when it goes.
class DropWatch : public ObserverJob {
 public:
  explicit DropWatch(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  // The destructor writes "dropped", so the test can see the job was released even though run is
  // never called.
  ~DropWatch() override {
    std::lock_guard lock(journal_->mutex);
    journal_->ran.push_back("dropped");
    journal_->changed.notify_all();
  }
  void run(const std::shared_ptr<DesktopCore>&) override {}

 private:
  std::shared_ptr<Journal> journal_;
};

TEST(ObserverThreads, WorkersRunJobsAndTheSchedulerReleasesDelayedOnes) {
  auto journal = std::make_shared<Journal>();
  // The trailing slashes are stripped from the base URL, as the next check shows.
  auto core = start_desktop_core("https://api.example.test///", nullptr, nullptr, false);
  EXPECT_EQ(core->base_url(), "https://api.example.test");

  const auto start = std::chrono::steady_clock::now();
  // "late" is sent before "early", so their order in ran comes from the deadlines and not from the
  // order of sending.
  ASSERT_TRUE(core->observer_scheduler().send(
      DelayedJob{start + 150ms, std::make_unique<RecordingJob>(journal, "late")}));
  ASSERT_TRUE(core->observer_scheduler().send(
      DelayedJob{start + 50ms, std::make_unique<RecordingJob>(journal, "early")}));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(core->observer_jobs().send(std::make_unique<RecordingJob>(journal, "now")));
  }
  // Ten entries: the eight immediate jobs plus the two delayed ones.
  ASSERT_TRUE(journal->wait_for(10));
  // The last job is due 150 ms after start, so all ten can only be in once that much time has
  // passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  std::lock_guard lock(journal->mutex);
  // Delayed jobs come after the immediate ones, in the order of their deadlines.
  EXPECT_EQ(journal->ran[8], "early");
  EXPECT_EQ(journal->ran[9], "late");
  for (const auto& name : journal->threads) {
    // rfind from position 0 returns 0 only when the name begins with the prefix, so this is a
    // prefix test.
    EXPECT_EQ(name.rfind("brimvellion-obs", 0), 0u) << name;  // the OS keeps 15 bytes
  }
}

TEST(ObserverThreads, QueuedJobsAreDroppedOnceTheCoreIsGone) {
  auto journal = std::make_shared<Journal>();
  auto core = start_desktop_core("https://api.example.test", nullptr, nullptr, false);
  // A due time an hour away keeps the job held by the scheduler for the whole test.
  ASSERT_TRUE(core->observer_scheduler().send(
      DelayedJob{std::chrono::steady_clock::now() + 1h, std::make_unique<DropWatch>(journal)}));
  core.reset();
  // The scheduler ends with the core and drops the job it still held.
  ASSERT_TRUE(journal->wait_for(1));
  std::lock_guard lock(journal->mutex);
  EXPECT_EQ(journal->ran, std::vector<std::string>{"dropped"});
}

TEST(ObserverThreads, OnAManualClockADelayedJobWaitsUntilTheClockIsAdvancedPastItsDue) {
  auto journal = std::make_shared<Journal>();
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  DesktopCoreOptions options;
  options.clock = clock;
  options.diagnostics = [&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  };
  auto core = start_desktop_core("https://api.example.test", nullptr, nullptr, false, options);
  ASSERT_TRUE(core->observer_scheduler().send(
      DelayedJob{clock->now() + 5s, std::make_unique<RecordingJob>(journal, "due in 5 s")}));

  // Four of the five seconds: the job is still one second short of its due time.
  clock->advance(4s);
  // Real time passing does not release it either: only the manual clock counts.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(journal->mutex);
    EXPECT_TRUE(journal->ran.empty());
  }
  clock->advance(1s);
  ASSERT_TRUE(journal->wait_for(1));

  // The line is built as "desktop core observer <edge>: <code>" and handed to options.diagnostics.
  core->diagnose("edge-1", "local_error");
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(lines, std::vector<std::string>{"desktop core observer edge-1: local_error"});
}

}  // namespace
}  // namespace brim
