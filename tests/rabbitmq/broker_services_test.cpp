// The process's queue services against the private broker: one service per
// queue, a set-up that failed is started again by the next Ensure, a stop
// waits for a running request no longer than its deadline or a cut, and
// names each request it cuts off.
#include <gtest/gtest.h>

#include <future>

#include "kavlo/box_queue.h"
#include "rabbitmq/queue_services.h"
#include "service_fixture.h"

namespace rabbitmq_test {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::Eventually;

TEST_F(ServiceTest, ASetUpThatFailedIsStartedAgainByTheNextEnsure) {
  const std::string queue = NewQueue("retried");
  // A queue of another type: the declaration fails and the service ends.
  ASSERT_TRUE(client_->DeclareQueue(queue, {{"x-queue-type", "quorum"}}));
  rabbitmq::QueueServices services;
  EXPECT_TRUE(services.Ensure(conn_, queue, kavlo::Action));
  ASSERT_TRUE(Eventually([&] { return !services.Running(queue); }, 10s));
  EXPECT_EQ(LogCapture::Count("Failed to declare a queue"), 1) << LogCapture::All();

  ASSERT_TRUE(client_->DeleteQueue(queue));
  EXPECT_TRUE(services.Ensure(conn_, queue, kavlo::Action)) << "started again";
  ASSERT_TRUE(WaitServed(queue));
  EXPECT_FALSE(services.Ensure(conn_, queue, kavlo::Action)) << "one service per queue";
  auto reply = client_->Call(queue, "version");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  EXPECT_TRUE(services.Stop(Clock::now() + 10s));
  EXPECT_FALSE(services.Ensure(conn_, queue, kavlo::Action)) << "nothing starts after a stop";
}

TEST_F(ServiceTest, AStopWaitsForARunningRequestUntilItsDeadlineOnly) {
  const std::string queue = NewQueue("held");
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  rabbitmq::QueueServices services;
  services.Ensure(conn_, queue, [&, released](const std::string&) {
    started.set_value();
    released.wait();
    return rabbitmq::HandlerResult{"done", std::nullopt};
  });
  ASSERT_TRUE(WaitServed(queue));
  testing_support::RequestOptions options;
  options.correlation_id = "held-1";
  ASSERT_TRUE(client_->Send(queue, "job", options));
  started.get_future().wait();

  const auto begun = Clock::now();
  EXPECT_FALSE(services.Stop(begun + 300ms)) << "the request still runs";
  EXPECT_GE(Clock::now() - begun, 300ms);
  EXPECT_LT(Clock::now() - begun, 5s);
  EXPECT_EQ(LogCapture::Count("Request held-1 on queue " + queue + " cut off"), 1)
      << LogCapture::All();
  // Left running, the request still finishes and is answered.
  release.set_value();
  auto reply = client_->WaitReply(10s, std::string("held-1"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "done");
}

// A second signal cancels the cut: the running request is cut off at once,
// unacknowledged, and the log names it, so that its repeat by the next
// daemon can be traced.
TEST_F(ServiceTest, ACutNamesTheRequestItCutsOff) {
  const std::string queue = NewQueue("cut");
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  rabbitmq::QueueServices services;
  services.Ensure(conn_, queue, [&, released](const std::string&) {
    started.set_value();
    released.wait();
    return rabbitmq::HandlerResult{"done", std::nullopt};
  });
  ASSERT_TRUE(WaitServed(queue));
  testing_support::RequestOptions options;
  options.correlation_id = "cut-7";
  ASSERT_TRUE(client_->Send(queue, "job", options));
  started.get_future().wait();

  const auto cut = common::Context::Background();
  cut.Cancel();
  // Far from its deadline: only the cut ends the wait.
  EXPECT_FALSE(services.Stop(Clock::now() + 1h, cut));
  EXPECT_EQ(LogCapture::Count("Request cut-7 on queue " + queue +
                              " cut off unacknowledged; the broker will deliver it again"),
            1)
      << LogCapture::All();
  EXPECT_EQ(LogCapture::Count("cut off"), 1) << LogCapture::All();

  release.set_value();  // lets the abandoned worker end before the test does
  ASSERT_TRUE(client_->WaitReply(10s, std::string("cut-7")));
}

}  // namespace
}  // namespace rabbitmq_test
