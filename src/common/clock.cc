/*
 * The system clock is one shared instance. ManualClock keeps its time and its wake-up calls under
 * one mutex; `advance` moves the time and then runs every registered call.
 */
#include "common/clock.h"

namespace brim {

std::shared_ptr<Clock> system_clock() {
  // The static is built once, so every caller shares the same clock.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::time_point ManualClock::wake_deadline(time_point due) const {
  std::lock_guard lock(mutex_);
  // A due time already reached maps to the real present, so the waiter looks again at once.
  return due <= now_ ? std::chrono::steady_clock::now() : time_point::max();
}

void ManualClock::on_advance(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wakes_.push_back(std::move(wake));
}

void ManualClock::advance(duration by) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // The list is copied so the calls can run after the lock is released.
    wakes = wakes_;
  }
  // Called without the mutex: a wake-up may read the time.
  for (const auto& wake : wakes) wake();
}

}  // namespace brim
