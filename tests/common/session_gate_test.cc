/*
 * Exercises a reader-writer gate. Its lock returns a Hold that tests true when granted, and its
 * with() runs a callback under a hold and returns the callback's Result. A writer that is already
 * waiting goes ahead of readers that arrive after it. A callback that throws anything but
 * std::bad_alloc poisons the gate, and a poisoned gate refuses every later lock and wakes the
 * threads blocked in one.
 */
#include "common/session_gate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brim {
namespace {

using Mode = SessionGate::Mode;

TEST(SessionGate, AWaitingWriterGoesBeforeLaterReaders) {
  SessionGate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };

  SessionGate::Hold first_reader = gate.lock(Mode::kRead);
  ASSERT_TRUE(first_reader);
  std::jthread writer([&] {
    auto hold = gate.lock(Mode::kWrite);
    note("writer");
  });
  while (!gate.writer_waiting()) std::this_thread::yield();
  // This thread starts only once writer_waiting() reports the queued writer, so this reader surely
  // arrives after it.
  std::jthread late_reader([&] {
    auto hold = gate.lock(Mode::kRead);
    note("reader");
  });
  // This frees the only read hold; a gate that let the late reader in ahead of the queued writer
  // would record reader before writer.
  first_reader.release();
  writer.join();
  late_reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(SessionGate, ReadersShareTheGate) {
  SessionGate gate;
  auto a = gate.lock(Mode::kRead);
  auto b = gate.lock(Mode::kRead);
  EXPECT_TRUE(a && b);
}

TEST(SessionGate, AFailedHolderPoisonsItButAnAllocationFailureDoesNot) {
  SessionGate gate;
  auto out_of_memory = gate.with(Mode::kWrite, []() -> Result<int> { throw std::bad_alloc(); });
  EXPECT_EQ(out_of_memory.error(), (CoreError{"local_error", "out of memory"}));
  EXPECT_FALSE(gate.poisoned());
  EXPECT_EQ(gate.with(Mode::kRead, []() -> Result<int> { return 7; }), 7);

  auto broken =
      gate.with(Mode::kRead, []() -> Result<int> { throw std::runtime_error("broken holder"); });
  const CoreError poisoned{"core_unavailable", "desktop core state lock is poisoned"};
  EXPECT_EQ(broken.error(), poisoned);
  EXPECT_TRUE(gate.poisoned());
  EXPECT_EQ(gate.with(Mode::kWrite, []() -> Result<int> { return 1; }).error(), poisoned);
  EXPECT_FALSE(gate.lock(Mode::kRead));
}

TEST(SessionGate, PoisoningWakesTheWaiters) {
  SessionGate gate;
  auto writer = gate.lock(Mode::kWrite);
  // This lock blocks behind the write hold, so only poison() can end it; it must then fail, or
  // join would hang.
  std::jthread waiting([&] { EXPECT_FALSE(gate.lock(Mode::kRead)); });
  gate.poison();
  waiting.join();
}

}  // namespace
}  // namespace brim
