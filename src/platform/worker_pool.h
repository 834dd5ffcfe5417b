// The pool of blocking workers that runs the background commands (and, later, every other long
// operation of the application).
//
// Guarantee: at most `max_workers` threads exist at any time; jobs start in the order they were
// queued; `spawn` never blocks. When a job arrives and no worker is free, a new worker is started
// while the pool is below its bound, so a long import batch never holds up a Gallery search queued
// behind it; at the bound the job waits in the queue for the next worker that finishes. A worker
// that has had nothing to do for `idle_timeout` ends.
//
// The bound makes one rule binding on every job: a job must never wait for another job of the
// same pool (it might be queued behind the waiting one and never start). Waiting for a lock that a
// running job holds is fine; the holder makes progress.
//
// Thread safety: `spawn` may be called from any thread, also from inside a job. The destructor
// waits for every queued and running job, then joins the workers; call it from outside the pool.
// A pool that is draining (`drain` without `resume`) drops its queued jobs unrun at destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

namespace brim {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  // max(48, 4 * hardware threads): room for every registered import batch at once, with searches
  // and the other background commands beside them.
  static std::size_t default_max_workers();

  // A bound of 0 is taken as 1. With a `spin` above zero, one worker at a time that ran out of
  // jobs polls for the next one that long before it sleeps, so a pool fed a stream of short jobs
  // (the agent endpoint's tool calls) hands them over without a thread wake-up each.
  explicit WorkerPool(std::size_t max_workers = default_max_workers(),
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      std::chrono::microseconds spin = std::chrono::microseconds(0));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`, starting a worker when none is free and the bound allows it. Fails, dropping the
  // job unrun, only when no worker exists and none can be started.
  MsgResult<void> spawn(Job job);

  // Stops starting jobs (queued ones, and ones spawned from now on, wait in the queue) and waits
  // until no job runs or `deadline` passes. True when no job is running any more; false when some
  // are still running at the deadline (they go on). Used before the process restarts or a service
  // stops, so that no job is cut off mid-write. Call it from outside the pool.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Starts jobs again after `drain`, beginning with the ones that waited.
  void resume();
  // Jobs running right now.
  std::size_t running_count() const;

  // Workers that exist right now (busy or idle); never more than `max_workers()`.
  std::size_t worker_count() const;
  std::size_t max_workers() const { return max_workers_; }

 private:
  void work();
  void reap_locked(std::vector<std::thread>& finished);
  // Starts a worker; fails when the thread could not be made.
  MsgResult<void> start_worker_locked();
  // Polls for a job handed to a spinning worker; false when `spin_` passed without one. Called
  // and returns with `lock` held.
  bool spin_for_job(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;  // a running job ended
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> ended_;  // workers that left `work` and wait to be joined
  std::size_t live_ = 0;                // workers started and not yet out of `work`
  std::size_t idle_ = 0;
  std::size_t spinners_ = 0;            // spinning workers no job was handed to yet
  std::atomic<std::size_t> handed_{0};  // jobs handed to spinning workers, not yet taken
  std::size_t running_ = 0;  // jobs taken from the queue and not yet ended
  bool draining_ = false;
  bool stopping_ = false;
  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::microseconds spin_;
};

}  // namespace brim
