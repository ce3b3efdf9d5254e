// The context's waits: the queue service sleeps in them until it is stopped,
// so they must wake on cancellation and never run a dropped callback.
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ContextTest, WaitEndsOnCancelOrDeadline) {
  auto ctx = common::Context::Background();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ctx.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());
  ctx.Cancel();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(ctx.Done());

  auto timed = common::Context::WithTimeout(20ms);
  // Nobody cancels this context, so only its deadline can end the wait, and Done has to report
  // that as well.
  timed.Wait();
  EXPECT_TRUE(timed.Done());
}

TEST(ContextTest, SleepForEndsAtItsTimeOrEarlierOnCancelOrDeadline) {
  using Clock = common::Context::Clock;
  auto ctx = common::Context::Background();
  auto begun = Clock::now();
  // True means that the full time passed; a sleep cut short by a cancel or a deadline returns
  // false.
  EXPECT_TRUE(ctx.SleepFor(30ms));
  EXPECT_GE(Clock::now() - begun, 30ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  begun = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  // The bound of 5s lies far above the 30ms until the cancel and far below the 10s asked for, so a
  // slow machine passes and a sleep that ignores the cancel fails.
  EXPECT_LT(Clock::now() - begun, 5s);
  canceller.join();
  EXPECT_FALSE(ctx.SleepFor(10s));  // already cancelled: at once

  auto timed = common::Context::WithTimeout(20ms);
  begun = Clock::now();
  EXPECT_FALSE(timed.SleepFor(10s));
  EXPECT_LT(Clock::now() - begun, 5s);
}

TEST(ContextTest, OnCancelRunsOnceWhileSubscribedAndAtOnceWhenAlreadyCancelled) {
  auto ctx = common::Context::Background();
  int kept = 0, dropped = 0;
  auto keep = ctx.OnCancel([&] { ++kept; });
  {
    // The returned object is the subscription: drop dies at the closing brace, before the cancel,
    // so its callback must not run. keep has to stay in scope for its callback to count.
    auto drop = ctx.OnCancel([&] { ++dropped; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  // The callback has run by the time OnCancel returns, so a late subscriber does not miss the
  // cancellation.
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
