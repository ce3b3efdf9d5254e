/*
 * Checks a queue between threads at capacity zero, where a push hands its item directly to a
 * receiver, and at larger capacities, where a push waits only while the queue is full. The short
 * sleeps give a push that returns too early time to show itself; the order of events rests on Pop
 * and join.
 */
#include "common/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using common::BlockingQueue;
using namespace std::chrono_literals;

TEST(BlockingQueue, KeepsOrderAndWaitsWhileFull) {
  BlockingQueue<int> q(2);
  q.Push(1);
  q.Push(2);
  // The timed-out push must leave nothing behind: the pops below yield 1, 2, 3 and then nothing,
  // with the single 3 coming from the sender thread.
  EXPECT_FALSE(q.PushFor(3, 20ms)) << "a full queue must not take a third item";
  std::atomic<bool> pushed{false};
  std::thread sender([&] {
    q.Push(3);
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  // Taking the 1 frees the slot that the sender waits for; joining before this pop would hang.
  EXPECT_EQ(q.Pop(), 1);
  sender.join();
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BlockingQueue, HandOverWaitsUntilTaken) {
  BlockingQueue<int> q(0);
  std::atomic<bool> delivered{false};
  std::thread sender([&] {
    q.Push(7);
    delivered = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(delivered.load()) << "a hand-over returns only once the receiver took the item";
  EXPECT_EQ(q.Pop(), 7);
  sender.join();
  EXPECT_TRUE(delivered.load());
}

TEST(BlockingQueue, HandOverNotTakenInTimeIsWithdrawn) {
  BlockingQueue<int> q(0);
  EXPECT_FALSE(q.PushFor(1, 20ms));
  EXPECT_FALSE(q.TryPop().has_value()) << "a withdrawn hand-over must not be delivered later";
  EXPECT_FALSE(q.PopFor(10ms).has_value());
}

TEST(BlockingQueue, ManySendersAndReceiversLoseNothing) {
  for (std::size_t capacity : {0u, 1u, 16u}) {
    BlockingQueue<int> q(capacity);
    constexpr int kPerSender = 500;
    std::vector<std::thread> threads;
    std::atomic<long> sum{0};
    for (int s = 0; s < 3; ++s) {
      threads.emplace_back([&] {
        for (int i = 1; i <= kPerSender; ++i) q.Push(i);
      });
      threads.emplace_back([&] {
        for (int i = 0; i < kPerSender; ++i) sum += q.Pop();
      });
    }
    for (auto& t : threads) t.join();
    // Each of the three senders adds 1 + 2 + ... + 500 = 125250, so the sum is 375750 at each
    // capacity. A lost or doubled item changes it.
    EXPECT_EQ(sum.load(), 3L * kPerSender * (kPerSender + 1) / 2) << "capacity " << capacity;
  }
}

TEST(BlockingQueue, AReceiverWaitingForItemsLeavesWhenStopped) {
  BlockingQueue<int> q(0);
  std::stop_source stop;
  std::thread receiver([&] {
    EXPECT_EQ(q.Pop(stop.get_token()), 7);
    EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt);
  });
  // The stop is requested only after this returns, so the first Pop cannot miss the 7. The second
  // Pop then ends with nullopt, whether it was already waiting or starts after the stop.
  q.Push(7);  // a hand-over: returns once taken
  stop.request_stop();
  receiver.join();
}
