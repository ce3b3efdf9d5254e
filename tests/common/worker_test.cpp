// The daemon's workers and its end: a worker stops when asked, its owner's
// wait is bounded, and the first status asked for is the one the daemon
// ends with.
#include "common/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/end_request.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Worker, StopsWhenAskedAndIsJoined) {
  std::atomic<bool> left{false};
  common::Worker worker("test-worker", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    left = true;
  });
  EXPECT_TRUE(worker.StopBy(Clock::now() + 10s));
  EXPECT_TRUE(left);
}

TEST(Worker, TheWaitForABusyWorkerEndsAtTheDeadline) {
  std::promise<void> release;
  auto released = release.get_future();
  common::Worker worker("test-busy", [&](std::stop_token) { released.wait(); });
  const auto start = Clock::now();
  EXPECT_FALSE(worker.StopBy(start + 200ms));
  EXPECT_GE(Clock::now() - start, 200ms);
  release.set_value();  // the destructor then joins it
  EXPECT_TRUE(worker.StopBy(Clock::now() + 10s));
}

TEST(EndRequest, TheFirstStatusWins) {
  common::EndRequest end;
  EXPECT_FALSE(end.Asked().has_value());
  auto waiter = std::async(std::launch::async, [&] { return end.Wait(); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(end.Ask(42));
  EXPECT_FALSE(end.Ask(0));
  EXPECT_FALSE(end.Ask(1));
  EXPECT_EQ(waiter.get(), 42);
  EXPECT_EQ(end.Asked(), 42);
  EXPECT_EQ(end.Wait(), 42);
}

}  // namespace
