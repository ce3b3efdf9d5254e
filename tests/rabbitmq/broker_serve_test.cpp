// The queue service against the private broker: what a request gets back,
// what is logged, and the set-ups that fail or wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "kavlo/box_queue.h"
#include "rabbitmq/connection.h"
#include "service_fixture.h"

namespace rabbitmq_test {
namespace {

using testing_support::Eventually;
using testing_support::RequestOptions;

TEST_F(ServiceTest, BoxQueueAnswersVersionWithTheReplyPropertiesAndAcknowledges) {
  kavlo::Config config;
  config.KavloId = UniqueQueue("k7");
  const std::string queue = kavlo::MessageQueueName(config);
  queues_.push_back(queue);
  StartService(queue, kavlo::Action);
  ASSERT_TRUE(WaitServed(queue));
  EXPECT_TRUE(kavlo::IsConnectedToMessageQueue(conn_, queue));

  RequestOptions options;
  options.correlation_id = "corr-\x01 7";
  auto reply = client_->Call(queue, "version", options);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  EXPECT_EQ(reply->correlation_id, "corr-\x01 7");
  EXPECT_EQ(reply->content_type, "text/plain");
  EXPECT_EQ(reply->exchange, "");
  EXPECT_EQ(reply->routing_key, client_->reply_queue());
  EXPECT_EQ(reply->properties_set, (std::vector<std::string>{"content_type", "correlation_id"}));

  // Each reply is followed by the acknowledgement: nothing stays unacked.
  EXPECT_TRUE(Eventually(
      [&] {
        auto row = broker().FindQueue(queue);
        return row && *row && (*row)->messages_ready == 0 && (*row)->messages_unacknowledged == 0;
      },
      10s));
  EXPECT_EQ(LogCapture::Count("Open queue: " + queue), 1);
  EXPECT_EQ(LogCapture::Entries().size(), 1u) << LogCapture::All();
  EXPECT_EQ(rabbitmq::QueueList().count(queue), 1u);
}

TEST_F(ServiceTest, RepliesFollowTheHandlerAndKeepOneRequestAtATime) {
  const std::string box = NewQueue("box");
  const std::string bare = NewQueue("bare");
  StartService(box, kavlo::Action);
  StartService(bare, rabbitmq::Handler{});
  ASSERT_TRUE(WaitServed(box));
  ASSERT_TRUE(WaitServed(bare));

  struct Case {
    std::string queue, request, reply;
  };
  const Case cases[] = {
      {box, "version", "v2.5.1\n"},         {box, "Version", "unknown action"},
      {box, "version\n", "unknown action"}, {box, " version", "unknown action"},
      {box, "", "unknown action"},          {bare, "version", "unknown request"},
      {bare, "open", "unknown request"},
  };
  // With a prefetch of one, the next request only arrives once the previous
  // one was acknowledged: each answer also shows the one before was.
  for (const auto& c : cases) {
    auto reply = client_->Call(c.queue, c.request);
    ASSERT_TRUE(reply) << "'" << c.request << "' on " << c.queue << ": " << reply.error().text();
    EXPECT_EQ(reply->body, c.reply) << "'" << c.request << "' on " << c.queue;
  }
}

TEST_F(ServiceTest, RequestsWithoutReplyToOrCorrelationIdAreHandledAndAcknowledged) {
  const std::string queue = NewQueue("partial");
  std::atomic<int> calls{0};
  StartService(queue, [&](const std::string& body) {
    ++calls;
    return rabbitmq::HandlerResult{"got " + body, std::nullopt};
  });
  ASSERT_TRUE(WaitServed(queue));

  RequestOptions no_correlation;
  no_correlation.with_correlation_id = false;
  auto reply = client_->Call(queue, "a", no_correlation);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "got a");
  EXPECT_FALSE(reply->correlation_id.has_value());
  EXPECT_EQ(reply->properties_set, (std::vector<std::string>{"content_type"}));

  // No reply-to: the reply goes nowhere, but the request is handled and
  // acknowledged, so the next one is answered.
  RequestOptions no_reply_to;
  no_reply_to.reply_to = false;
  ASSERT_TRUE(client_->Send(queue, "b", no_reply_to));
  auto next = client_->Call(queue, "c");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->body, "got c");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(LogCapture::Entries().size(), 1u) << LogCapture::All();  // "Open queue" only
}

TEST_F(ServiceTest, HandlerErrorGivesAnEmptyReplyAndALineNamingTheQueue) {
  const std::string queue = NewQueue("failing");
  StartService(queue, [](const std::string&) {
    return rabbitmq::HandlerResult{"", common::Error("peripheral 0fe6:811e not found")};
  });
  ASSERT_TRUE(WaitServed(queue));
  for (int i = 0; i < 2; ++i) {
    auto reply = client_->Call(queue, "open");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(reply->content_type, "text/plain");
  }
  // "Open queue", then one line per failed request.
  EXPECT_EQ(LogCapture::Entries().size(), 3u) << LogCapture::All();
  EXPECT_EQ(
      LogCapture::Count("Request on queue " + queue + " failed: peripheral 0fe6:811e not found"), 2)
      << LogCapture::All();
}

TEST_F(ServiceTest, BodiesReachTheHandlerByteForByte) {
  const std::string queue = NewQueue("bytes");
  std::mutex mu;
  std::vector<std::string> seen;
  StartService(queue, [&](const std::string& body) {
    std::lock_guard lock(mu);
    seen.push_back(body);
    return rabbitmq::HandlerResult{body, std::nullopt};
  });
  ASSERT_TRUE(WaitServed(queue));

  std::string big(10 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  std::generate(big.begin(), big.end(), [&] { return static_cast<char>(rng() & 0xff); });
  const std::string bodies[] = {
      std::string("\0", 1),
      std::string("\0\xff\xfe\x80 \xc3\x28 open\0\n", 15),
      "\xed\xa0\x80 lone surrogate, \xf8\x88\x80\x80\x80 five-byte form",
      big,
  };
  for (const auto& body : bodies) {
    RequestOptions options;
    options.timeout = 60s;
    auto reply = client_->Call(queue, body, options);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->body == body) << "reply of " << body.size() << " bytes differs";
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), std::size(bodies));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i] == bodies[i]) << "body " << i;
}

TEST_F(ServiceTest, QueueOfAnotherTypeFailsDeclarationAndIsNotListed) {
  const std::string queue = NewQueue("quorum");
  ASSERT_TRUE(client_->DeclareQueue(queue, {{"x-queue-type", "quorum"}}));
  // The service keeps declaring, refused each time, until it is stopped
  // (broker_services_test follows it to the queue's deletion).
  auto& service = StartService(queue, kavlo::Action);
  ASSERT_TRUE(Eventually([&] { return !LogCapture::Entries().empty(); }, 40 * kDelay));
  EXPECT_FALSE(service.returned->load());
  const auto entries = LogCapture::Entries();
  ASSERT_EQ(entries.size(), 1u) << LogCapture::All();
  EXPECT_NE(entries[0].find(
                "Failed to declare a queue: Exception (406) Reason: \"PRECONDITION_FAILED - "),
            std::string::npos)
      << entries[0];
  EXPECT_EQ(LogCapture::Count("Open queue"), 0);
  EXPECT_EQ(rabbitmq::QueueList().count(queue), 0u);
  auto counts = client_->Inspect(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->consumers, 0u);
}

TEST_F(ServiceTest, ExclusiveConsumerHeldElsewhereIsTakenOverOnceReleased) {
  const std::string queue = NewQueue("held");
  ASSERT_TRUE(client_->DeclareQueue(queue, {{"x-queue-type", "classic"}}));
  auto holder = testing_support::AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->HoldExclusive(queue));

  auto& service = StartService(queue, kavlo::Action);
  // The set-up succeeds; the broker refuses the second exclusive consumer,
  // and the refusals are retried without a word.
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count("Open queue: " + queue) == 1; }, 10s));
  EXPECT_EQ(rabbitmq::QueueList().count(queue), 1u);
  std::this_thread::sleep_for(5 * kDelay);
  EXPECT_FALSE(service.returned->load());
  auto counts = client_->Inspect(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->consumers, 1u);  // the holder's

  ASSERT_TRUE((*holder)->ReleaseHold());
  auto reply = CallUntilAnswered(queue, "version", 40 * kDelay);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  EXPECT_EQ(LogCapture::Entries().size(), 1u) << LogCapture::All();
}

TEST_F(ServiceTest, BodyOverTheLimitIsRejectedUnreadWithOneLogLine) {
  const std::string queue = NewQueue("oversized");
  std::mutex mu;
  std::vector<std::size_t> seen;
  StartService(queue, [&](const std::string& body) {
    std::lock_guard lock(mu);
    seen.push_back(body.size());
    return rabbitmq::HandlerResult{"got " + std::to_string(body.size()), std::nullopt};
  });
  ASSERT_TRUE(WaitServed(queue));

  RequestOptions slow;
  slow.timeout = 60s;
  const std::size_t limit = rabbitmq::kMaxBodySize;
  auto at_limit = client_->Call(queue, std::string(limit, 'a'), slow);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->body, "got " + std::to_string(limit));
  // One byte more is refused: no reply, and the single consumer with its
  // prefetch of one is free for the next request at once.
  ASSERT_TRUE(client_->Send(queue, std::string(limit + 1, 'b')));
  auto next = client_->Call(queue, "next", slow);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->body, "got 4");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::size_t>{limit, 4}));
  }
  EXPECT_EQ(LogCapture::Count("Refused a message of " + std::to_string(limit + 1) +
                              " bytes on queue '" + queue + "'"),
            1)
      << LogCapture::All();
  EXPECT_EQ(LogCapture::Entries().size(), 2u) << LogCapture::All();
  // Not requeued: nothing is left waiting or unacknowledged.
  EXPECT_TRUE(Eventually(
      [&] {
        auto row = broker().FindQueue(queue);
        return row && *row && (*row)->messages_ready == 0 && (*row)->messages_unacknowledged == 0;
      },
      10s));
}

TEST_F(ServiceTest, IdleServiceSleepsUntilARequestOrItsStopComes) {
  const std::string queue = NewQueue("idle");
  const std::set<int> before = ThreadIds();
  auto& service = StartService(queue, kavlo::Action);
  ASSERT_TRUE(WaitServed(queue));
  ASSERT_TRUE(client_->Call(queue, "version"));
  // Serve's own thread, which is its request worker too: one per queue.
  std::set<int> own;
  for (int id : ThreadIds()) {
    if (before.count(id) == 0) own.insert(id);
  }
  ASSERT_EQ(own.size(), 1u);

  // The reply goes out before the acknowledgement: once the broker has that
  // too, the worker goes back to its wait, and the count stops moving.
  ASSERT_TRUE(Eventually(
      [&] {
        auto row = broker().FindQueue(queue);
        return row && *row && (*row)->messages_ready == 0 && (*row)->messages_unacknowledged == 0;
      },
      10s));
  long woken = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        const long now = Wakeups(own);
        const bool settled = now == woken;
        woken = now;
        return settled;
      },
      10s, 200ms));
  std::this_thread::sleep_for(2s);
  // Waiting threads are not woken while nothing happens (one spurious
  // wake-up is tolerated); a thread that polls would have been, every turn.
  EXPECT_LE(Wakeups(own) - woken, 1);
  auto reply = client_->Call(queue, "version");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  service.stop.Cancel();
  service.thread.join();
  EXPECT_TRUE(service.returned->load());
}

}  // namespace
}  // namespace rabbitmq_test
