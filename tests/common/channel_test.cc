/*
 * Tests make_channel, which returns a Sender and Receiver pair that share one queue. Senders can
 * be copied, and the channel closes only when the last one is destroyed. After that the receiver
 * still hands out the queued items before reporting the end. recv waits, try_recv does not, and
 * recv_until waits up to a deadline and says whether it got an item, timed out or found the
 * channel closed. Once the receiver is destroyed, send returns false and the queued items are
 * destroyed.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace brim {
namespace {

using Status = Receiver<int>::Status;

// The copy sits in an optional so the test can destroy it at a chosen point with reset.
TEST(Channel, DeliversInOrderAndClosesWhenEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  std::optional<Sender<int>> copy(sender);
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(copy->send(2));
  ASSERT_TRUE(sender.send(3));
  { Sender<int> dropped = std::move(sender); }
  // One sender is left: what was sent comes out in order, and the channel stays open.
  EXPECT_EQ(receiver.recv(), 1);
  // The item is already queued, so try_recv returns it without waiting.
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_EQ(receiver.recv(), 3);
  // The channel is empty but still open, so try_recv gives nullopt instead of waiting.
  EXPECT_EQ(receiver.try_recv(), std::nullopt);

  copy->send(4);
  copy.reset();
  // Closed: the last item still comes out first, then the end.
  EXPECT_EQ(receiver.recv(), 4);
  // Once every sender is gone and the queue is empty, recv returns nullopt.
  EXPECT_EQ(receiver.recv(), std::nullopt);
  std::optional<int> out;
  // A closed channel returns kClosed at once, even with a deadline an hour away.
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::hours(1), out),
            Status::kClosed);
}

TEST(Channel, RecvUntilReportsItemTimeoutAndClose) {
  auto [sender, receiver] = make_channel<int>();
  std::optional<int> out;
  // A deadline already past: nothing has arrived.
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now(), out), Status::kTimeout);
  // On a timeout, out stays untouched.
  EXPECT_EQ(out, std::nullopt);

  sender.send(7);
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now(), out), Status::kItem);
  EXPECT_EQ(out, 7);

  // A waiting receiver wakes when the last sender goes away.
  std::jthread closer([s = std::move(sender)]() mutable { Sender<int> gone = std::move(s); });
  // After the join, the last sender has been destroyed on another thread, so the wait below ends
  // as closed and not after its hour.
  closer.join();
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::hours(1), out),
            Status::kClosed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::unique_ptr<int>>();
  auto item = std::make_shared<int>(1);
  // The weak pointer shows whether the queued item was destroyed once the receiver that held it
  // went away.
  std::weak_ptr<int> watch = item;
  auto [holder_sender, holder_receiver] = make_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(holder_sender.send(std::move(item)));
  { Receiver<std::shared_ptr<int>> dropped = std::move(holder_receiver); }
  EXPECT_TRUE(watch.expired()) << "queued items are destroyed with the receiver";
  // With no receiver left, send returns false.
  EXPECT_FALSE(holder_sender.send(std::make_shared<int>(2)));

  // Assigning another receiver over one closes the channel it held.
  auto [other_sender, other_receiver] = make_channel<std::unique_ptr<int>>();
  // Move-assigning a receiver over another closes the channel the old one held, so the first
  // sender can no longer send.
  receiver = std::move(other_receiver);
  EXPECT_FALSE(sender.send(std::make_unique<int>(3)));
  ASSERT_TRUE(other_sender.send(std::make_unique<int>(4)));
  EXPECT_EQ(**receiver.recv(), 4);

  // A default-constructed sender belongs to no channel, so its send fails.
  EXPECT_FALSE(Sender<int>().send(1)) << "a sender of no channel";
}

// Each of 4 producers sends 500 values p*1000+i with i below 500, so no two values are equal and
// all 2000 must arrive.
TEST(Channel, ManyProducersOneConsumer) {
  auto [sender, receiver] = make_channel<int>();
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      // Each thread gets its own copy of the sender, which keeps the channel open until that
      // thread ends.
      producers.emplace_back([s = sender, p]() mutable {
        for (int i = 0; i < 500; ++i) s.send(p * 1000 + i);
      });
    }
    // At the end of the block the moved original is destroyed and the producer threads are joined,
    // so every sender is gone and the loop below ends after the last item.
    Sender<int> last = std::move(sender);
  }
  std::set<int> got;
  while (auto item = receiver.recv()) got.insert(*item);
  EXPECT_EQ(got.size(), 2000u);
}

}  // namespace
}  // namespace brim
