#include "platform/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace brim {

std::size_t WorkerPool::default_max_workers() {
  // hardware_concurrency() answers 0 when it cannot tell.
  return std::max<std::size_t>(48, std::size_t{4} * std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_timeout,
                       std::chrono::microseconds spin)
    : max_workers_(std::max<std::size_t>(max_workers, 1)),
      idle_timeout_(idle_timeout),
      spin_(spin) {}

WorkerPool::~WorkerPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A drained pool was told to start nothing more: its queued jobs end unrun.
    if (draining_) dropped.swap(queue_);
  }
  dropped.clear();
  wake_.notify_all();
  // Workers finish the queue before they end. A job that is still running may queue another and
  // so start a worker; keep joining until none is left.
  while (true) {
    std::map<std::thread::id, std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
      ended_.clear();
    }
    if (workers.empty()) break;
    for (auto& [id, thread] : workers) thread.join();
  }
  // Jobs queued by jobs of a drained pool while it was joined are dropped too, outside the lock
  // (what a job holds may spawn as it goes).
  std::deque<Job> late;
  {
    std::lock_guard lock(mutex_);
    late.swap(queue_);
  }
}

void WorkerPool::reap_locked(std::vector<std::thread>& finished) {
  for (const auto& id : ended_) {
    if (auto it = workers_.find(id); it != workers_.end()) {
      finished.push_back(std::move(it->second));
      workers_.erase(it);
    }
  }
  ended_.clear();
}

MsgResult<void> WorkerPool::start_worker_locked() {
  try {
    std::thread thread([this] { work(); });
    const auto id = thread.get_id();
    workers_.emplace(id, std::move(thread));
    ++live_;
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

MsgResult<void> WorkerPool::spawn(Job job) {
  std::vector<std::thread> finished;
  MsgResult<void> result;
  bool wake_one = false;
  {
    std::lock_guard lock(mutex_);
    reap_locked(finished);
    queue_.push_back(std::move(job));
    if (!draining_) {
      bool started = false;
      // Every worker is busy or already promised a queued job: start one more if the bound allows.
      const std::size_t waiting = idle_ + spinners_ + handed_.load(std::memory_order_relaxed);
      if (queue_.size() > waiting && live_ < max_workers_) {
        auto made = start_worker_locked();
        started = made.has_value();
        if (!started && live_ == 0) {
          queue_.pop_back();
          result = std::move(made);
        }
        // Otherwise the job waits for a worker that exists to become free.
      }
      // At the bound the job may still find an idle worker (one that has not yet woken for an
      // earlier job counts as idle until it does); waking one too many is harmless.
      if (!started && spinners_ > 0) {
        // A spinning worker takes it without being woken.
        --spinners_;
        handed_.fetch_add(1, std::memory_order_release);
      } else {
        wake_one = !started;
      }
    }
    // While the pool drains the job only waits in the queue; `resume` starts it.
  }
  // Woken after the unlock, a worker does not at once block again on the mutex held here.
  if (wake_one) wake_.notify_one();
  // Ended workers have left `work`; joining them returns at once.
  for (auto& thread : finished) thread.join();
  return result;
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  draining_ = true;
  return settled_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void WorkerPool::resume() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (!draining_) return;
    draining_ = false;
    reap_locked(finished);
    // Workers may have ended idle while the pool drained: start enough for the waiting jobs.
    const std::size_t waiting = idle_ + spinners_ + handed_.load(std::memory_order_relaxed);
    for (std::size_t n = waiting; n < queue_.size() && live_ < max_workers_; ++n) {
      if (!start_worker_locked()) break;  // the running workers take them in turn
    }
  }
  wake_.notify_all();
  for (auto& thread : finished) thread.join();
}

std::size_t WorkerPool::running_count() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

bool WorkerPool::spin_for_job(std::unique_lock<std::mutex>& lock) {
  ++spinners_;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + spin_;
  bool handed = false;
  while (!handed && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64 && !handed; ++i) {
      auto count = handed_.load(std::memory_order_acquire);
      handed =
          count > 0 && handed_.compare_exchange_weak(count, count - 1, std::memory_order_acquire);
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  lock.lock();
  if (handed) return true;
  if (spinners_ > 0) {
    // Nothing came: this worker stops spinning.
    --spinners_;
    return false;
  }
  // A job was handed over while the time ran out; every spinner was counted for one.
  handed_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    // A draining pool starts nothing: its queue counts as empty.
    if (queue_.empty() || draining_) {
      if (stopping_) break;
      if (!draining_ && spin_.count() > 0 &&
          spinners_ + handed_.load(std::memory_order_relaxed) == 0 && spin_for_job(lock)) {
        continue;
      }
      ++idle_;
      const bool woke = wake_.wait_for(
          lock, idle_timeout_, [&] { return (!queue_.empty() && !draining_) || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own failures; one that throws anyway must not take the worker down.
    }
    job = nullptr;  // what the job holds is released before the worker waits again
    lock.lock();
    if (--running_ == 0) settled_.notify_all();
  }
  --live_;
  if (!stopping_) ended_.push_back(std::this_thread::get_id());
}

}  // namespace brim
