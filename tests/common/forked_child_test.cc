// Running test code in a child process started afresh: what a thread of this process holds at
// the moment the child starts must not hold up the child.
#include "support/forked_child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace brim::testing {
namespace {

using namespace std::chrono_literals;

// Stands for a library's own thread (WebKit's allocator starts one when its libraries are loaded):
// it holds a lock of the library's for a moment now and then, and here for the whole moment at
// which the child is started.
std::mutex library_lock;

// A thread of this process that holds `library_lock` for two seconds from now.
std::thread hold_library_lock_for_two_seconds() {
  std::promise<void> held;
  auto taken = held.get_future();
  std::thread holder([&held] {
    std::lock_guard lock(library_lock);
    held.set_value();
    std::this_thread::sleep_for(2s);
  });
  taken.wait();
  return holder;
}

TEST(RunAfresh, ALockHeldByAnotherThreadWhenTheChildStartsDoesNotHoldUpTheChild) {
  std::thread holder = hold_library_lock_for_two_seconds();
  const ForkedOutcome outcome = run_afresh(
      [] {
        // The library's code in the child takes its lock, as WebKit does when it starts.
        std::lock_guard lock(library_lock);
        std::_Exit(5);
      },
      20);
  holder.join();
  ASSERT_TRUE(outcome.ended) << "the child waited on a lock no thread of its own held";
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 5);
}

TEST(RunAfresh, TheChildsOutputAndAReturningBodysStatusComeBack) {
  const ForkedOutcome outcome = run_afresh([] { std::fputs("said in the child\n", stderr); });
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 77);
  EXPECT_NE(outcome.err.find("said in the child\n"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace brim::testing
