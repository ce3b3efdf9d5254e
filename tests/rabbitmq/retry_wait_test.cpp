// The retry waits of a fleet spread over their window.
#include "rabbitmq/retry_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(RetryWaitTest, WaitsStayWithinHalfToOneAndAHalfTimesTheDelayAndSpreadOverIt) {
  for (const auto delay : {5000ms, 300ms}) {
    SCOPED_TRACE(delay.count());
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 2000; ++i) waits.push_back(rabbitmq::RetryWait(delay));
    const auto [low, high] = std::minmax_element(waits.begin(), waits.end());
    EXPECT_GE(*low, delay / 2);
    EXPECT_LE(*high, delay * 3 / 2);
    // Spread over the window, not bunched at one point of it.
    EXPECT_LT(*low, delay * 3 / 5);
    EXPECT_GT(*high, delay * 7 / 5);
    std::chrono::milliseconds sum{0};
    for (auto w : waits) sum += w;
    const auto mean = sum / static_cast<long>(waits.size());
    EXPECT_GT(mean, delay * 9 / 10);
    EXPECT_LT(mean, delay * 11 / 10);
  }
  EXPECT_EQ(rabbitmq::RetryWait(0ms), 0ms);
}

TEST(RetryWaitTest, TwoBoxesStartedTogetherDrawDifferentWaits) {
  // Each thread stands for a box started from the same image at the same
  // moment: its draws are its own.
  std::vector<std::chrono::milliseconds> first, second;
  std::thread a([&] {
    for (int i = 0; i < 8; ++i) first.push_back(rabbitmq::RetryWait(5000ms));
  });
  std::thread b([&] {
    for (int i = 0; i < 8; ++i) second.push_back(rabbitmq::RetryWait(5000ms));
  });
  a.join();
  b.join();
  EXPECT_NE(first, second);
}

}  // namespace
