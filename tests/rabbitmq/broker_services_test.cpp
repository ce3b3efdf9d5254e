// The process's queue services against the private broker: one service per
// queue, a declaration the broker refuses is tried again by the same
// service and said once, a set-up that failed otherwise is started again by
// the next Ensure, a stop waits for a running request no longer than its
// deadline or a cut, and names each request it cuts off.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "kavlo/box_queue.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/errors.h"
#include "rabbitmq/queue_services.h"
#include "service_fixture.h"

namespace rabbitmq_test {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::Eventually;

// Queues that exist with another type or other arguments than the durable
// classic queue the service declares: the broker refuses the declaration
// (406) on every try, until an operator deletes the queue. The service says
// so once per queue, keeps declaring at the retry pace on its own thread
// (the refusals closing its channel, which the link opens again) and stays
// running, so the passes' Ensure starts no thread; once the queue is gone it
// is served.
TEST_F(ServiceTest, ARefusedDeclarationIsSaidOnceAndTriedAgainUntilTheQueueIsServed) {
  struct Case {
    const char* stem;
    std::map<std::string, std::string> args;
    bool durable;
  };
  const Case cases[] = {
      {"non-durable", {}, false},
      {"quorum", {{"x-queue-type", "quorum"}}, true},
  };
  std::vector<std::string> queues;
  for (const auto& c : cases) {
    queues.push_back(NewQueue(c.stem));
    ASSERT_TRUE(client_->DeclareQueue(queues.back(), c.args, c.durable)) << c.stem;
  }
  // The refusal names the queue.
  const auto refusals = [](const std::string& queue) {
    int n = 0;
    for (const auto& e : LogCapture::Entries()) {
      n += e.find("Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - ") !=
                       std::string::npos &&
                   e.find("'" + queue + "'") != std::string::npos
               ? 1
               : 0;
    }
    return n;
  };

  rabbitmq::QueueServices services;
  for (const auto& q : queues) ASSERT_TRUE(services.Ensure(conn_, q, kavlo::Action)) << q;
  for (const auto& q : queues) {
    ASSERT_TRUE(Eventually([&] { return refusals(q) == 1; }, 40 * kDelay)) << q << "\n"
                                                                           << LogCapture::All();
  }
  const int threads = testing_support::ThreadCount();
  // Passes come and go over many retries, each refused again.
  std::map<std::string, int> stopped, started;
  const auto until = Clock::now() + 15 * kDelay;
  while (Clock::now() < until) {
    for (const auto& q : queues) {
      stopped[q] += services.Running(q) ? 0 : 1;
      started[q] += services.Ensure(conn_, q, kavlo::Action) ? 1 : 0;
    }
    std::this_thread::sleep_for(kDelay / 2);
  }
  for (const auto& q : queues) {
    EXPECT_EQ(stopped[q], 0) << q << ": the service ended";
    EXPECT_EQ(started[q], 0) << q << ": a pass started another service";
  }
  EXPECT_EQ(testing_support::ThreadCount(), threads) << "a thread per try";
  for (const auto& q : queues) {
    EXPECT_EQ(refusals(q), 1) << q;
    EXPECT_EQ(rabbitmq::QueueList().count(q), 0u) << q;
  }
  EXPECT_EQ(LogCapture::Count("Failed to declare a queue"), static_cast<int>(queues.size()))
      << LogCapture::All();
  EXPECT_EQ(LogCapture::Entries().size(), queues.size()) << LogCapture::All();

  for (const auto& q : queues) ASSERT_TRUE(client_->DeleteQueue(q)) << q;
  for (const auto& q : queues) {
    ASSERT_TRUE(Eventually([&] { return LogCapture::Count("Open queue: " + q) == 1; }, 40 * kDelay))
        << q << "\n"
        << LogCapture::All();
    ASSERT_TRUE(WaitServed(q)) << q;
    auto reply = client_->Call(q, "version");
    ASSERT_TRUE(reply) << q << ": " << reply.error().text();
    EXPECT_EQ(reply->body, "v2.5.1\n") << q;
    EXPECT_EQ(rabbitmq::QueueList().count(q), 1u) << q;
    EXPECT_TRUE(services.Running(q)) << q;
  }
  EXPECT_EQ(LogCapture::Count("Failed to declare a queue"), static_cast<int>(queues.size()))
      << LogCapture::All();
  EXPECT_EQ(testing_support::ThreadCount(), threads);
  EXPECT_TRUE(services.Stop(Clock::now() + 10s));
}

// A set-up that fails before any declaration (the link is down, so there is
// no channel) ends the service's thread; the next Ensure starts it again.
TEST_F(ServiceTest, ASetUpThatFailedIsStartedAgainByTheNextEnsure) {
  const std::string queue = NewQueue("retried");
  // A link that dials again only seconds after a loss, so that it is down
  // long enough for a service to start meanwhile.
  common::env::Set("KAVLO_RETRY_DELAY_MS", "4000");
  auto dialled = rabbitmq::Dial(broker().amqp_url());
  common::env::Set("KAVLO_RETRY_DELAY_MS", std::to_string(kDelay.count()));
  ASSERT_TRUE(dialled) << dialled.error().text();
  std::shared_ptr<rabbitmq::Connection> conn = *dialled;
  ASSERT_TRUE(broker().CloseConnectionsExcept(client_->local_port()));
  ASSERT_TRUE(Eventually([&] { return !conn->Channel(); }, 10s, 20ms)) << "the link never went";

  rabbitmq::QueueServices services;
  EXPECT_TRUE(services.Ensure(conn, queue, kavlo::Action));
  ASSERT_TRUE(Eventually([&] { return !services.Running(queue); }, 10s));
  EXPECT_EQ(LogCapture::Count("Failed to open a channel: " + std::string(rabbitmq::kNotOpenText)),
            1)
      << LogCapture::All();

  ASSERT_TRUE(Eventually([&] { return conn->Channel().has_value(); }, 20s)) << "no re-dial";
  EXPECT_TRUE(services.Ensure(conn, queue, kavlo::Action)) << "started again";
  ASSERT_TRUE(WaitServed(queue));
  EXPECT_FALSE(services.Ensure(conn, queue, kavlo::Action)) << "one service per queue";
  auto reply = client_->Call(queue, "version");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  EXPECT_TRUE(services.Stop(Clock::now() + 10s));
  EXPECT_FALSE(services.Ensure(conn, queue, kavlo::Action)) << "nothing starts after a stop";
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
