#include "common/guarded.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/expect.h"

namespace brim {
namespace {

const CoreError kPoisoned{"core_unavailable", "desktop core state lock is poisoned"};

TEST(Guarded, WithLockedRunsUnderTheLockAndPassesResultsThrough) {
  Guarded<std::vector<int>> numbers;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          EXPECT_TRUE(numbers.with_locked([i](std::vector<int>& v) { v.push_back(i); }));
        }
      });
    }
  }
  EXPECT_EQ(numbers.with_locked([](std::vector<int>& v) { return v.size(); }).value(), 4000u);

  // A Result from the body is the result, not wrapped again.
  Result<int> failed = numbers.with_locked([](std::vector<int>&) -> Result<int> {
    return std::unexpected(CoreError{"node_not_found", "no node"});
  });
  EXPECT_EQ(failed.error(), (CoreError{"node_not_found", "no node"}));
  EXPECT_FALSE(numbers.poisoned()) << "an error result is not a failed holder";
}

TEST(Guarded, AnExceptionThatEscapesPoisonsTheLockForGood) {
  Guarded<int> value(1);
  auto thrown = value.with_locked([](int& v) -> int {
    v = 2;
    throw std::runtime_error("holder failed");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), kPoisoned);
  EXPECT_TRUE(value.poisoned());

  bool ran = false;
  auto after = value.with_locked([&](int& v) {
    ran = true;
    return v;
  });
  EXPECT_EQ(error_of(after), kPoisoned);
  EXPECT_FALSE(ran);
  // lock() answers an empty guard instead of handing out the half-changed value.
  EXPECT_FALSE(value.lock());
}

// A failed allocation inside the body is the one exception that leaves the lock usable: the
// caller gets `local_error` "out of memory", for every form of body.
TEST(Guarded, AFailedAllocationAnswersOutOfMemoryAndLeavesTheLockUsable) {
  const CoreError kOutOfMemory{"local_error", "out of memory"};
  struct Case {
    const char* what;
    // Runs a body that sets the value to 7 and then throws std::bad_alloc.
    std::optional<CoreError> (*run)(Guarded<int>&);
  };
  const std::vector<Case> cases = {
      {"void body",
       [](Guarded<int>& g) {
         auto r = g.with_locked([](int& v) {
           v = 7;
           throw std::bad_alloc();
         });
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"value body",
       [](Guarded<int>& g) {
         auto r = g.with_locked([](int& v) -> std::string {
           v = 7;
           throw std::bad_alloc();
         });
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"Result body",
       [](Guarded<int>& g) {
         Result<std::string> r = g.with_locked([](int& v) -> Result<std::string> {
           v = 7;
           throw std::bad_alloc();
         });
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"Result<void> body",
       [](Guarded<int>& g) {
         Result<void> r = g.with_locked([](int& v) -> Result<void> {
           v = 7;
           throw std::bad_alloc();
         });
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"array length, a kind of bad_alloc",
       [](Guarded<int>& g) {
         auto r = g.with_locked([](int& v) {
           v = 7;
           throw std::bad_array_new_length();
         });
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Guarded<int> value(1);
    EXPECT_EQ(c.run(value), kOutOfMemory);
    EXPECT_FALSE(value.poisoned());
    // The lock is free and usable again, from this thread and another; the body's change stays.
    std::jthread other([&] {
      auto guard = value.lock();
      ASSERT_TRUE(guard);
      EXPECT_EQ(*guard, 7);
    });
    other.join();
    EXPECT_EQ(value.with_locked([](int& v) { return ++v; }).value(), 8);
  }
}

TEST(Guarded, EveryOtherExceptionStillPoisons) {
  struct Case {
    const char* what;
    std::optional<CoreError> (*run)(Guarded<int>&);
  };
  const std::vector<Case> cases = {
      {"logic error from a void body",
       [](Guarded<int>& g) {
         auto r = g.with_locked([](int&) { throw std::logic_error("broken"); });
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"length error from a Result body",
       [](Guarded<int>& g) {
         Result<int> r = g.with_locked([](int&) -> Result<int> {
           // Too long for any string: length_error, not an allocation failure.
           std::string s;
           s.resize(s.max_size() + 1);
           return 0;
         });
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"a thrown int",
       [](Guarded<int>& g) {
         auto r = g.with_locked([](int&) -> int { throw 3; });
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Guarded<int> value(1);
    EXPECT_EQ(c.run(value), kPoisoned);
    EXPECT_TRUE(value.poisoned());
    EXPECT_FALSE(value.lock());
  }

  // A guard taken with lock() poisons on a failed allocation too: only with_locked answers it.
  Guarded<int> held(0);
  try {
    auto guard = held.lock();
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_TRUE(held.poisoned());
}

TEST(Guarded, AGuardDroppedByAnExceptionPoisons) {
  Guarded<std::string> text("a");
  try {
    auto guard = text.lock();
    ASSERT_TRUE(guard);
    *guard += "b";
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(text.poisoned());
  EXPECT_FALSE(text.lock());

  // A guard released normally, even inside a catch handler, does not.
  Guarded<int> other(0);
  try {
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
    auto guard = other.lock();
    ASSERT_TRUE(guard);
    *guard = 5;
  }
  EXPECT_FALSE(other.poisoned());
  {
    auto guard = other.lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(*guard, 5);
    guard.release();
    guard.release();
    EXPECT_FALSE(guard);
  }
  EXPECT_TRUE(other.lock()) << "released once, usable again";
}

TEST(Guarded, PoisonMarksALockUnusableWithoutAnException) {
  Guarded<int> value(0);
  value.poison();
  EXPECT_FALSE(value.lock());
  EXPECT_EQ(error_of(value.with_locked([](int& v) { return v; })), kPoisoned);
}

// A thread that waits for the lock while its holder fails gets no guard either.
TEST(Guarded, AWaiterSeesThePoisonOfTheHolderBeforeIt) {
  Guarded<int> value(0);
  auto guard = value.lock();
  ASSERT_TRUE(guard);
  bool waiter_got_guard = true;
  std::jthread waiter([&] { waiter_got_guard = static_cast<bool>(value.lock()); });
  value.poison();
  guard.release();
  waiter.join();
  EXPECT_FALSE(waiter_got_guard);
}

}  // namespace
}  // namespace brim
