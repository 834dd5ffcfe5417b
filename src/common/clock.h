// The time source of the parts that wait: the generation observer's scheduler and the agent
// endpoint's idle sessions. The application uses the steady system clock; tests use a manual one
// that only moves when told to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brim {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // The real `steady_clock` deadline at which a waiter should look again for `due` on this
  // clock; `time_point::max()` when only a wake-up (see `on_advance`) can bring `due` nearer.
  virtual time_point wake_deadline(time_point due) const = 0;

  // Registers a call made after the clock moved on by itself (a manual clock's `advance`), so a
  // waiter that sleeps until woken looks at its deadlines again. A no-op for the system clock.
  virtual void on_advance(std::function<void()> wake) { (void)wake; }
};

// The steady system clock.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  time_point wake_deadline(time_point due) const override { return due; }
};

// The process's one system clock.
std::shared_ptr<Clock> system_clock();

// A clock for tests: it starts at the real time of its making and moves only through `advance`,
// which then calls every registered wake-up. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  time_point wake_deadline(time_point due) const override;
  void on_advance(std::function<void()> wake) override;

  void advance(duration by);

 private:
  mutable std::mutex mutex_;
  time_point now_;
  std::vector<std::function<void()>> wakes_;
};

}  // namespace brim
