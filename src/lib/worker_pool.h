// The pool of blocking workers that runs the background commands (and, later, every other long
// operation of the application).
//
// It has no fixed size: when a job arrives and no worker is free, a new worker is started, so a
// long import batch never holds up a Gallery search queued behind it. A worker that has had
// nothing to do for `idle_timeout` ends. Jobs start in the order they were queued.
//
// Thread safety: `spawn` may be called from any thread, also from inside a job. The destructor
// waits for every queued and running job, then joins the workers; call it from outside the pool.
#pragma once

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

  explicit WorkerPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`, starting a worker when none is free. Fails, dropping the job unrun, only when
  // no worker exists and none can be started.
  MsgResult<void> spawn(Job job);

  // Workers that exist right now (busy or idle).
  std::size_t worker_count() const;

 private:
  void work();
  void reap_locked(std::vector<std::thread>& finished);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> ended_;  // workers that left `work` and wait to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
  const std::chrono::milliseconds idle_timeout_;
};

}  // namespace brim
