/*
 * Checks the queue that make_channel<T> builds: copyable Sender handles whose send returns false
 * once nothing can take the item, and one Receiver whose recv_for and try_recv give the oldest
 * queued item or a RecvError. The tests show Timeout while any sender still lives and Closed once
 * every sender handle is gone and the queue is empty. They also cover dropping the receiver, a
 * receiver blocked while another thread sends and closes, and four senders at once.
 */
#include "monitor/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace corvast_edr::monitor {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInSendingOrder) {
  auto [tx, rx] = make_channel<int>();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 100; ++i) {
    // The 1s bound only comes into play if an item is missing, because all 100 are already queued.
    auto got = rx.recv_for(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, i);
  }
}

TEST(Channel, WaitEndsWithTimeoutWhenNothingComes) {
  auto [tx, rx] = make_channel<int>();
  // tx is still alive, so the empty wait ends as Timeout rather than Closed.
  auto got = rx.recv_for(20ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::Timeout);
}

TEST(Channel, ClosesOnlyWhenEverySenderIsGoneAndAfterTheQueueIsDrained) {
  auto [tx, rx] = make_channel<int>();
  {
    auto copy = tx;
    ASSERT_TRUE(copy.send(1));
    auto moved = std::move(tx);
    ASSERT_TRUE(moved.send(2));
    // After the move, moved is the only sender. The moved-from tx is not counted and cannot send.
    EXPECT_FALSE(tx.send(3));  // a moved-from sender holds nothing
  }
  EXPECT_EQ(rx.recv_for(1s).value(), 1);
  EXPECT_EQ(rx.recv_for(1s).value(), 2);
  // Both senders died at the brace. Getting Closed rather than Timeout shows the close was seen,
  // and the 10s only bounds a hang.
  auto got = rx.recv_for(10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::Closed);
}

TEST(Channel, ATryTakesWhatIsThereWithoutWaiting) {
  auto channel = make_channel<int>();
  // The receiver is taken out first so that the sender alone can die in the inner scope.
  auto rx = std::move(channel.second);
  {
    auto tx = std::move(channel.first);
    // An empty queue on an open channel gives the same error as an expired wait.
    EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    EXPECT_EQ(rx.try_recv().value(), 1);
    ASSERT_TRUE(tx.send(3));
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
    ASSERT_TRUE(tx.send(4));
  }
  // An item sent just before the last sender died still comes out. Closed is reported only after
  // it.
  EXPECT_EQ(rx.try_recv().value(), 4);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, OneLiveSenderKeepsItOpen) {
  auto [tx, rx] = make_channel<int>();
  { auto copy = tx; }
  auto got = rx.recv_for(20ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::Timeout);
}

TEST(Channel, ItemsSentAfterTheReceiverIsGoneAreDropped) {
  // Items are shared_ptr so that use_count shows whether the channel still holds one.
  auto channel = make_channel<std::shared_ptr<int>>();
  auto tx = std::move(channel.first);
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  { auto rx = std::move(channel.second); }
  EXPECT_EQ(queued.use_count(), 1) << "queued items are released with the receiver";
  auto late = std::make_shared<int>(2);
  // With no receiver, send returns false and holds on to nothing, so use_count is still 1.
  EXPECT_FALSE(tx.send(late));
  EXPECT_EQ(late.use_count(), 1);
}

TEST(Channel, AWaitingReceiverWakesForASendAndForTheClose) {
  auto channel = make_channel<int>();
  auto rx = std::move(channel.second);
  // The optional lets the thread destroy the last sender at a chosen moment with reset.
  std::optional<Sender<int>> tx(std::move(channel.first));
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    tx->send(7);
    std::this_thread::sleep_for(50ms);
    tx.reset();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30s).value(), 7);
  auto closed = rx.recv_for(30s);
  // The thread sleeps about 100ms in all. Staying under 20s shows that both waits ended on the
  // send and on the close, not on their 30s timeouts.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), RecvError::Closed);
  sender.join();
}

TEST(Channel, ManySendersLoseNothingAndKeepEachSendersOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 20000;
  auto channel = make_channel<std::pair<int, int>>();
  auto rx = std::move(channel.second);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread captures its own copy of the sender. That copy dies with the thread's callable
    // after the loop.
    threads.emplace_back([tx = channel.first, s] {
      for (int i = 0; i < kEach; ++i) tx.send({s, i});
    });
  }
  { auto drop = std::move(channel.first); }
  std::vector<int> next(kSenders, 0);
  int total = 0;
  for (;;) {
    auto got = rx.recv_for(30s);
    if (!got) {
      ASSERT_EQ(got.error(), RecvError::Closed);
      break;
    }
    auto [s, i] = *got;
    // Senders may interleave freely, but each sender's indices must arrive as 0, 1, 2 and so on.
    ASSERT_EQ(i, next[static_cast<std::size_t>(s)]);
    ++next[static_cast<std::size_t>(s)];
    ++total;
  }
  for (auto& thread : threads) thread.join();
  // 4 senders times 20000 items gives 80000, none lost.
  EXPECT_EQ(total, kSenders * kEach);
}

}  // namespace
}  // namespace corvast_edr::monitor
