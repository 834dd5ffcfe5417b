#include <pthread.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "desktop_core/graph/core.h"
#include "desktop_core/observer/observer_job.h"

namespace brim {

namespace {

// The OS keeps at most 15 bytes of a thread name; a naming failure is never fatal.
void name_thread(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

struct SharedReceiver {
  std::mutex mutex;
  Receiver<WorkerJob> receiver;
};

void worker_loop(std::weak_ptr<DesktopCore> weak, std::shared_ptr<SharedReceiver> shared,
                 std::string name) {
  name_thread(name);
  while (true) {
    std::optional<WorkerJob> job;
    {
      std::lock_guard lock(shared->mutex);
      job = shared->receiver.recv();
    }
    if (!job) return;  // every sender is gone: the core has ended
    auto core = weak.lock();
    if (!core) return;
    if (!*job) continue;
    core->observer_gate().enter();
    try {
      (*job)->run(core);
    } catch (...) {
      // A job accounts for its own failures (process_observer_job); whatever still escapes ends
      // that job only, never the worker or the process.
    }
    core->observer_gate().leave();
  }
}

// Releases delayed jobs to the workers when their time has come on the core's clock. With
// nothing pending it sleeps until a job (or a wake-up: a null job) arrives; it ends once the core
// is gone.
void scheduler_loop(std::weak_ptr<DesktopCore> weak, std::shared_ptr<Clock> clock,
                    Receiver<DelayedJob> scheduled) {
  name_thread("brimvellion-observer-scheduler");
  std::multimap<Clock::time_point, WorkerJob> pending;
  while (true) {
    const auto now = clock->now();
    if (!pending.empty() && pending.begin()->first <= now) {
      auto core = weak.lock();
      if (!core) return;
      while (!pending.empty() && pending.begin()->first <= now) {
        core->observer_jobs().send(std::move(pending.begin()->second));
        pending.erase(pending.begin());
      }
    }
    if (weak.expired()) return;
    std::optional<DelayedJob> next;
    const auto deadline =
        pending.empty() ? Clock::time_point::max() : clock->wake_deadline(pending.begin()->first);
    if (deadline == Clock::time_point::max()) {
      next = scheduled.recv();
      if (!next) return;  // every sender is gone: the core has ended
    } else if (scheduled.recv_until(deadline, next) == Receiver<DelayedJob>::Status::kClosed) {
      return;
    }
    if (next && next->job) pending.emplace(next->due, std::move(next->job));
  }
}

// Without its threads the observer would silently never run a generation, so a start failure
// ends the program.
template <class F>
void start_detached(std::string_view failure, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    fatal_exit(std::string(failure) + ": " + e.what());
  }
}

}  // namespace

void spawn_observer_threads(std::weak_ptr<DesktopCore> core, Receiver<WorkerJob> jobs,
                            Receiver<DelayedJob> scheduled) {
  auto shared = std::make_shared<SharedReceiver>();
  shared->receiver = std::move(jobs);
  for (int i = 0; i < 4; ++i) {
    start_detached("could not start desktop generation observer", [core, shared, i] {
      worker_loop(core, shared, "brimvellion-observer-" + std::to_string(i));
    });
  }
  std::shared_ptr<Clock> clock;
  if (auto strong = core.lock()) clock = strong->clock();
  if (!clock) clock = system_clock();
  // A manual clock wakes the scheduler with a null job after it moved on.
  clock->on_advance([core] {
    if (auto strong = core.lock()) {
      strong->observer_scheduler().send(DelayedJob{Clock::time_point::min(), nullptr});
    }
  });
  auto scheduler_receiver = std::make_shared<Receiver<DelayedJob>>(std::move(scheduled));
  start_detached("could not start desktop generation observer scheduler",
                 [core, clock, scheduler_receiver] {
                   scheduler_loop(core, clock, std::move(*scheduler_receiver));
                 });
}

}  // namespace brim
