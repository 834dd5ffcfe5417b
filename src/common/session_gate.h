// A reader-writer lock without data that lets a waiting writer in before new readers, and that a
// failed holder leaves unusable.
//
// glibc's std::shared_mutex lets a steady stream of readers keep a writer out for ever; here a
// reader waits while a writer waits. As with `Guarded`, a holder that lets an exception escape
// poisons the gate, except for `std::bad_alloc`, which releases it unpoisoned (`with_read`,
// `with_write`). A poisoned gate is never taken again and answers `core_unavailable` "desktop
// core state lock is poisoned".
//
// Thread safety: every member may be called from any thread. Not re-entrant.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace brim {

class SessionGate {
 public:
  enum class Mode { kRead, kWrite };

  // Holds the gate; poisons it when released while an exception propagates past its holder.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)),
          mode_(other.mode_),
          uncaught_(other.uncaught_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() { release(); }

    explicit operator bool() const { return gate_ != nullptr; }
    void release() {
      if (!gate_) return;
      gate_->unlock(mode_, std::uncaught_exceptions() > uncaught_);
      gate_ = nullptr;
    }

   private:
    friend class SessionGate;
    Hold(SessionGate* gate, Mode mode)
        : gate_(gate), mode_(mode), uncaught_(std::uncaught_exceptions()) {}
    SessionGate* gate_ = nullptr;
    Mode mode_ = Mode::kRead;
    int uncaught_ = 0;
  };

  SessionGate() = default;
  SessionGate(const SessionGate&) = delete;
  SessionGate& operator=(const SessionGate&) = delete;

  // Waits for the gate; an empty hold when it is (or becomes) poisoned.
  Hold lock(Mode mode) {
    std::unique_lock lock(mutex_);
    if (mode == Mode::kRead) {
      changed_.wait(lock, [&] { return poisoned_ || (!writer_ && writers_waiting_ == 0); });
      if (poisoned_) return Hold();
      ++readers_;
    } else {
      ++writers_waiting_;
      changed_.wait(lock, [&] { return poisoned_ || (!writer_ && readers_ == 0); });
      --writers_waiting_;
      if (poisoned_) {
        changed_.notify_all();
        return Hold();
      }
      writer_ = true;
    }
    return Hold(this, mode);
  }

  // Whether a writer waits for the gate (for tests).
  bool writer_waiting() const {
    std::lock_guard lock(mutex_);
    return writers_waiting_ > 0;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
    changed_.notify_all();
  }

  // Runs f() with the gate held in `mode`. A poisoned gate, or an exception other than
  // `std::bad_alloc` escaping f (which poisons it), answers `core_unavailable`; a bad_alloc
  // answers `local_error` "out of memory" and leaves the gate usable. f returns a Result.
  template <class F>
  auto with(Mode mode, F&& f) -> std::invoke_result_t<F> {
    using Out = std::invoke_result_t<F>;
    try {
      Hold hold = lock(mode);
      if (!hold) return Out(std::unexpect, poisoned_error());
      try {
        return std::forward<F>(f)();
      } catch (const std::bad_alloc&) {
        hold.release();
        return Out(std::unexpect, out_of_memory_error());
      }
    } catch (...) {
      return Out(std::unexpect, poisoned_error());
    }
  }

  static CoreError poisoned_error() {
    return CoreError{std::string(codes::kCoreUnavailable), std::string(kPoisonedLockMessage)};
  }

 private:
  void unlock(Mode mode, bool failed) {
    std::lock_guard lock(mutex_);
    if (mode == Mode::kRead) {
      --readers_;
    } else {
      writer_ = false;
    }
    if (failed) poisoned_ = true;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
  bool poisoned_ = false;
};

}  // namespace brim
