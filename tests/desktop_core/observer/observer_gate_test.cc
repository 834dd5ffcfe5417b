// Draining the observer's workers before a restart: a running job is waited for, no queued job
// starts while the gate is held, and everything goes on after resume.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "desktop_core/graph/core.h"

namespace brim {
namespace {

using namespace std::chrono_literals;

// Runs until released, and tells when it started.
class HeldJob : public ObserverJob {
 public:
  HeldJob(std::shared_ptr<std::promise<void>> started, std::shared_future<void> release)
      : started_(std::move(started)), release_(std::move(release)) {}
  void run(const std::shared_ptr<DesktopCore>&) override {
    started_->set_value();
    release_.wait();
  }

 private:
  std::shared_ptr<std::promise<void>> started_;
  std::shared_future<void> release_;
};

TEST(ObserverGate, DrainWaitsForTheRunningJobAndStartsNoOtherUntilResumed) {
  auto core = start_desktop_core("https://api.example.test", nullptr, nullptr, false);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto first = std::make_shared<std::promise<void>>();
  auto first_started = first->get_future();
  ASSERT_TRUE(core->observer_jobs().send(std::make_unique<HeldJob>(first, released)));
  ASSERT_EQ(first_started.wait_for(10s), std::future_status::ready);

  // The job runs past the deadline: the answer says so.
  EXPECT_FALSE(core->observer_gate().drain(std::chrono::steady_clock::now() + 100ms));
  // A job queued while the gate is held waits.
  auto second = std::make_shared<std::promise<void>>();
  auto second_started = second->get_future();
  ASSERT_TRUE(core->observer_jobs().send(std::make_unique<HeldJob>(second, released)));
  release.set_value();
  EXPECT_TRUE(core->observer_gate().drain(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(second_started.wait_for(200ms), std::future_status::timeout);

  core->observer_gate().resume();
  EXPECT_EQ(second_started.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace brim
