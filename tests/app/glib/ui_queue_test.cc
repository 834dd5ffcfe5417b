/*
 * Tests UiQueue on a private GLib main context that the test thread itself iterates. Tasks posted
 * from several threads run on that thread, with each poster's tasks in the order posted. A task
 * posted from inside a running task queues behind the tasks already waiting.
 */
#include "app/glib/ui_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brim {
namespace {

// Runs a private main context on this thread until `done` is set.
class PrivateLoop {
 public:
  PrivateLoop() : context_(g_main_context_new()) {}
  ~PrivateLoop() { g_main_context_unref(context_); }
  GMainContext* context() const { return context_; }
  // Passing TRUE to g_main_context_iteration blocks until something is dispatched. done is read
  // only between iterations, on this thread.
  void run_until(const bool& done) {
    while (!done) g_main_context_iteration(context_, TRUE);
  }

 private:
  GMainContext* context_;
};

TEST(UiQueue, TasksRunOnTheLoopThreadInTheOrderPosted) {
  PrivateLoop loop;
  UiQueue queue(loop.context());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  bool done = false;
  // The loop thread is the test thread, because run_until runs here.
  const auto loop_thread = std::this_thread::get_id();
  bool all_on_loop_thread = true;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue.post([&, t, i] {
          all_on_loop_thread = all_on_loop_thread && std::this_thread::get_id() == loop_thread;
          seen[t].push_back(i);
          // done turns true when total reaches 4 × 200 = 800. The counters need no lock because
          // every task runs on the loop thread.
          done = ++total == kThreads * kPerThread;
        });
      }
    });
  }
  loop.run_until(done);
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(all_on_loop_thread);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    // Only each thread's own order is checked, because tasks from different threads may
    // interleave.
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(UiQueue, PostingFromATaskQueuesBehindWhatWasPostedBefore) {
  PrivateLoop loop;
  UiQueue queue(loop.context());
  std::vector<std::string> order;
  bool done = false;
  queue.post([&] {
    // Posted from the loop thread itself: never run inline.
    queue.post([&] {
      order.push_back("reply");
      done = true;
    });
    order.push_back("body");
  });
  queue.post([&] { order.push_back("next line"); });
  loop.run_until(done);
  // The body finishes before the reply runs, and "next line", posted earlier, also runs before the
  // reply.
  EXPECT_EQ(order, (std::vector<std::string>{"body", "next line", "reply"}));
}

}  // namespace
}  // namespace brim
