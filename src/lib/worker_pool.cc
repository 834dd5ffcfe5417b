#include "lib/worker_pool.h"

#include <system_error>

namespace brim {

WorkerPool::WorkerPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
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

MsgResult<void> WorkerPool::spawn(Job job) {
  std::vector<std::thread> finished;
  MsgResult<void> result;
  {
    std::lock_guard lock(mutex_);
    reap_locked(finished);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_) {
      // Every worker is busy or already promised a queued job: start one more.
      try {
        std::thread thread([this] { work(); });
        const auto id = thread.get_id();
        workers_.emplace(id, std::move(thread));
      } catch (const std::system_error& e) {
        if (workers_.empty()) {
          queue_.pop_back();
          result = std::unexpected(std::string(e.what()));
        }
        // Otherwise the job waits for a worker that exists to become free.
      }
    } else {
      wake_.notify_one();
    }
  }
  // Ended workers have left `work`; joining them returns at once.
  for (auto& thread : finished) thread.join();
  return result;
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size() - ended_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke =
          wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own failures; one that throws anyway must not take the worker down.
    }
    job = nullptr;  // what the job holds is released before the worker waits again
    lock.lock();
  }
  if (!stopping_) ended_.push_back(std::this_thread::get_id());
}

}  // namespace brim
