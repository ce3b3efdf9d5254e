// The memory of completed requests keeps to its two bounds.
#include "rabbitmq/completed_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rabbitmq::CompletedRequest;
using rabbitmq::CompletedRequests;

class CompletedRequestsTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now_{};
  CompletedRequests::Clock clock_ = [this] { return now_; };
};

TEST_F(CompletedRequestsTest, RemembersRepliesUntilTheTimeBound) {
  CompletedRequests memory(10min, 256, clock_);
  memory.Remember("a", CompletedRequest{"OK", "text/plain"});
  now_ += 9min;
  memory.Remember("b", CompletedRequest{"", "text/plain"});
  auto a = memory.Find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reply, "OK");
  EXPECT_EQ(a->content_type, std::optional<std::string>("text/plain"));
  EXPECT_FALSE(memory.Find("c"));

  now_ += 1min;  // a is ten minutes old, b one
  EXPECT_FALSE(memory.Find("a"));
  EXPECT_TRUE(memory.Find("b"));
  now_ += 9min;
  EXPECT_FALSE(memory.Find("b"));
}

TEST_F(CompletedRequestsTest, ForgetsTheOldestBeyondTheCountBound) {
  CompletedRequests memory(10min, 3, clock_);
  for (const char* id : {"1", "2", "3"}) memory.Remember(id, CompletedRequest{id, {}});
  // Remembered again: the newest now, with its newer reply.
  memory.Remember("1", CompletedRequest{"1 again", {}});
  memory.Remember("4", CompletedRequest{"4", {}});
  EXPECT_FALSE(memory.Find("2"));
  ASSERT_TRUE(memory.Find("1"));
  EXPECT_EQ(memory.Find("1")->reply, "1 again");
  EXPECT_TRUE(memory.Find("3"));
  EXPECT_TRUE(memory.Find("4"));
}

TEST_F(CompletedRequestsTest, TheDaemonsBoundsOutlastAnOutageOfADay) {
  // A redelivery comes only once the box is back on the broker: after a line
  // that was down overnight, the request is still known.
  CompletedRequests memory(rabbitmq::kRememberCompletedFor, rabbitmq::kRememberCompletedAtMost,
                           clock_);
  memory.Remember("first", CompletedRequest{"OK", "text/plain"});
  for (int i = 1; i < 256; ++i) memory.Remember(std::to_string(i), CompletedRequest{"OK", {}});
  const auto start = now_;
  for (std::chrono::seconds age : std::vector<std::chrono::seconds>{1min, 11min, 12h, 24h - 1s}) {
    now_ = start + age;
    EXPECT_TRUE(memory.Find("first")) << "forgotten at an age of " << age.count() << " s";
  }
  now_ += 24h;
  EXPECT_FALSE(memory.Find("first"));
  EXPECT_FALSE(memory.Find("255"));
}

}  // namespace
