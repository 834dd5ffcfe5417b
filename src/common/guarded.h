// A lock that keeps the data it guards inside it.
//
// C++ mutexes do not poison, but the core must treat a lock whose holder failed abnormally as
// unusable from then on. A holder fails abnormally when an exception escapes while the lock is
// held; the guard notices the unwinding and marks the lock poisoned. A poisoned lock is never
// taken again: `lock()` answers an empty guard and `with_locked` an error value.
//
// One exception is not a broken holder: a failed allocation (`std::bad_alloc`) escaping a
// `with_locked` body releases the lock unpoisoned and answers `local_error` "out of memory". A
// single oversized request (a huge text, a huge file) must not leave the whole program unusable
// until a restart; the body may have changed part of the guarded value, so a caller whose value
// must stay whole drops or rebuilds it on that answer. A guard taken with `lock()` has no such
// rule: anything escaping while it is held poisons.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.h"

namespace brim {

template <class T>
class Guarded {
 public:
  // Holds the lock; marks it poisoned when destroyed while an exception propagates.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases the lock early. Safe to call twice.
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_ = nullptr;
    int uncaught_ = 0;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock; an empty guard when the lock is poisoned (before or after waiting).
  Guard lock() {
    if (poisoned_.load()) return Guard();
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return Guard();
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(); }
  // Marks the lock unusable for good, for a holder that failed without an exception.
  void poison() { poisoned_.store(true); }

  // Runs f(T&) under the lock. Answers `core_unavailable` when the lock is poisoned or when f
  // throws (which poisons it), except for `std::bad_alloc`: the lock stays usable and the answer
  // is `local_error` "out of memory". When f returns a Result, that Result is passed through.
  template <class F>
  auto with_locked(F&& f) {
    using R = std::invoke_result_t<F, T&>;
    using Out = std::conditional_t<is_result<R>::value, R, Result<R>>;
    auto poisoned_error = [] {
      return Out(std::unexpect, CoreError{std::string(codes::kCoreUnavailable),
                                          std::string(kPoisonedLockMessage)});
    };
    try {
      Guard guard = lock();
      if (!guard) return poisoned_error();
      try {
        if constexpr (std::is_void_v<R>) {
          std::forward<F>(f)(*guard);
          return Out();
        } else {
          return Out(std::forward<F>(f)(*guard));
        }
      } catch (const std::bad_alloc&) {
        // Inside the handler the exception counts as caught again, so this release does not
        // poison. Both texts fit std::string's inline buffer: building the answer allocates
        // nothing while memory is short.
        guard.release();
        return Out(std::unexpect,
                   CoreError{std::string(codes::kLocalError), std::string(kOutOfMemoryMessage)});
      }
    } catch (...) {
      return poisoned_error();
    }
  }

 private:
  template <class R>
  struct is_result : std::false_type {};
  template <class V>
  struct is_result<Result<V>> : std::true_type {};

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace brim
