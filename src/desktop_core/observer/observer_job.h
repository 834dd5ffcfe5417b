// What the core holds of the generation observer: the two job queues and the seam through which
// the observer's threads are started.
//
// The core only keeps the senders; it never builds, reads or drops a job itself. A job is
// move-only and owns what it needs (its own database connection, a duplicate of the project
// lock), which it releases when it is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "common/channel.h"

namespace brim {

class DesktopCore;

// One unit of observer work. Runs on a worker thread with a strong reference to the core that
// the worker obtained from its weak one.
class ObserverJob {
 public:
  virtual ~ObserverJob() = default;
  virtual void run(const std::shared_ptr<DesktopCore>& core) = 0;
};

using WorkerJob = std::unique_ptr<ObserverJob>;

// A job that the scheduler thread hands to the workers once `due` has come.
struct DelayedJob {
  std::chrono::steady_clock::time_point due;
  WorkerJob job;
};

// Lets the owner of the process hold the observer's workers between jobs (before it restarts),
// and wait for the jobs they are running. Any thread may call it.
class ObserverGate {
 public:
  // A worker: waits while the gate is held, then counts its job as running.
  void enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    ++running_;
  }
  // A worker whose job has ended.
  void leave() {
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }
  // Starts no more jobs and waits until none runs or `deadline` passes; true when none runs.
  bool drain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    held_ = true;
    return changed_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }
  // Lets the workers start jobs again.
  void resume() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  bool held_ = false;
};

using WorkerJobSender = Sender<WorkerJob>;
using SchedulerSender = Sender<DelayedJob>;

// Starts the observer's threads: each gets the core weakly and ends once the core is gone.
using ObserverSpawner = std::function<void(std::weak_ptr<DesktopCore>, Receiver<WorkerJob>,
                                           Receiver<DelayedJob>)>;

// The default spawner: four workers "brimvellion-observer-0".."3" that share the worker queue,
// and one scheduler "brimvellion-observer-scheduler" that releases delayed jobs at their
// deadline. Threads run detached. A thread that cannot be started ends the process.
void spawn_observer_threads(std::weak_ptr<DesktopCore> core, Receiver<WorkerJob> jobs,
                            Receiver<DelayedJob> scheduled);

}  // namespace brim
