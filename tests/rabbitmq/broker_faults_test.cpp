// Link losses the queue service heals by itself: the broker drops every
// connection, restarts, or stops answering; and many losses in a row leave
// no trace in threads, broker channels or the list of served queues.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavlo/box_queue.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/dial_options.h"
#include "rabbitmq/errors.h"
#include "rabbitmq/link.h"
#include "service_fixture.h"

namespace rabbitmq_test {
namespace {

using testing_support::Eventually;

// Short enough that a frozen broker is given up in seconds, long enough
// that a loaded test machine still answers every heartbeat in time.
constexpr auto kShortHeartbeat = 2s;

class FaultTest : public ServiceTest {
 protected:
  void TearDown() override {
    // A failed test must not leave the broker frozen for the next one.
    (void)broker().Resume();
    ServiceTest::TearDown();
  }

  // The broker's channel count of the program's connection (the one of this
  // process that is not the test client's), or -1 when there is none or
  // more than one.
  int ProgramChannels() {
    auto channels = broker().ChannelsOfThisProcess();
    EXPECT_TRUE(channels) << channels.error().text();
    if (!channels) return -1;
    const int client_port = client_ ? client_->local_port() : 0;
    int found = -1, count = 0;
    for (const auto& [port, n] : *channels) {
      if (port == client_port) continue;
      found = n;
      ++count;
    }
    return count == 1 ? found : -1;
  }

  int ProgramPort() {
    auto channels = broker().ChannelsOfThisProcess();
    if (!channels) return 0;
    const int client_port = client_ ? client_->local_port() : 0;
    for (const auto& [port, n] : *channels) {
      if (port != client_port) return port;
    }
    return 0;
  }

  // Whether the program's connection is another than the one on `port`:
  // it dialled again. The broker may list the connection it lost for a
  // moment longer.
  bool DialledAgain(int port) {
    return Eventually(
        [&] {
          const int now = ProgramPort();
          return now != 0 && now != port;
        },
        10s);
  }

  // Drops the test client, which the fault would break anyway.
  void DropClient() { client_.reset(); }

  // The program knows its link is gone: a channel is refused at once, not
  // after a wait for the broker.
  void ExpectLinkKnownLost() {
    const auto asked = std::chrono::steady_clock::now();
    auto channel = conn_->Channel();
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().text(), rabbitmq::kNotOpenText);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }

  // Serves on a connection of its own with a short heartbeat, so that a
  // silent broker is noticed within seconds.
  void UseShortHeartbeat() {
    rabbitmq::DialOptions options;
    options.heartbeat = kShortHeartbeat;
    auto conn = rabbitmq::Dial(broker().amqp_url(), options);
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = *conn;
  }
};

// How long a heal may take after the fault has passed: a re-dial, a channel
// re-open and a consumer registration, each after one delay, with room for a
// loaded machine.
constexpr auto kHealTime = 60s;

TEST_F(FaultTest, BrokerClosingEveryConnectionIsHealedBySameService) {
  const std::string queue = NewQueue("dropped");
  auto& service = StartService(queue, kavlo::Action);
  ASSERT_TRUE(WaitServed(queue));
  ASSERT_TRUE(client_->Call(queue, "version"));
  const int port = ProgramPort();

  DropClient();
  ASSERT_TRUE(broker().CloseAllConnections());
  auto reply = CallUntilAnswered(queue, "version", kHealTime);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  EXPECT_TRUE(DialledAgain(port));
  EXPECT_FALSE(service.returned->load());
  EXPECT_EQ(LogCapture::Count("Open queue: " + queue), 1);
  // Healing is silent (the acknowledgement of a request that was in flight
  // when the link went may fail, and that is logged).
  for (const auto& e : LogCapture::Entries()) {
    EXPECT_TRUE(e.find("Open queue") != std::string::npos ||
                e.find("Failed to acknowledge") != std::string::npos)
        << e;
  }
}

TEST_F(FaultTest, BrokerRestartIsHealedBySameService) {
  const std::string queue = NewQueue("restarted");
  auto& service = StartService(queue, kavlo::Action);
  ASSERT_TRUE(WaitServed(queue));
  ASSERT_TRUE(client_->Call(queue, "version"));

  DropClient();
  ASSERT_TRUE(broker().Restart());
  auto reply = CallUntilAnswered(queue, "version", kHealTime);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  EXPECT_FALSE(service.returned->load());
  EXPECT_EQ(LogCapture::Count("Open queue: " + queue), 1);
  EXPECT_TRUE(kavlo::IsConnectedToMessageQueue(conn_, queue));
}

TEST_F(FaultTest, SilentBrokerIsNoticedByMissedHeartbeatsAndDialledAgain) {
  ASSERT_NO_FATAL_FAILURE(UseShortHeartbeat());
  const std::string queue = NewQueue("frozen");
  StartService(queue, kavlo::Action);
  ASSERT_TRUE(WaitServed(queue));
  ASSERT_TRUE(client_->Call(queue, "version"));
  const int port = ProgramPort();
  ASSERT_NE(port, 0);

  DropClient();
  ASSERT_TRUE(broker().Pause());
  // Two heartbeat intervals of silence and a little more: the link is given
  // up while the broker is still frozen.
  std::this_thread::sleep_for(rabbitmq::SilenceLimit(kShortHeartbeat) + 3s);
  // The program knows the link is gone: no channel, at once.
  ASSERT_NO_FATAL_FAILURE(ExpectLinkKnownLost());
  ASSERT_TRUE(broker().Resume());
  auto reply = CallUntilAnswered(queue, "version", kHealTime + rabbitmq::kConnectTimeout);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  EXPECT_TRUE(DialledAgain(port));
  EXPECT_EQ(LogCapture::Count("Open queue: " + queue), 1);
}

TEST_F(FaultTest, WriteTheFrozenBrokerTakesNothingOfFailsWithinTheSilenceLimit) {
  ASSERT_NO_FATAL_FAILURE(UseShortHeartbeat());
  const std::string queue = NewQueue("stalled");
  // More than the socket buffers of both ends take in while the broker does
  // not read: the write stalls (the log line checked below proves it).
  constexpr std::size_t kBigReply = 10 * 1024 * 1024;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  StartService(queue, [&](const std::string& body) {
    if (body != "big") return rabbitmq::HandlerResult{"small " + body, std::nullopt};
    std::unique_lock lock(mu);
    const bool first = !entered;
    entered = true;
    cv.notify_all();
    // The first big reply is written only once the broker is frozen.
    if (first) cv.wait_for(lock, 60s, [&] { return released; });
    return rabbitmq::HandlerResult{std::string(kBigReply, 'r'), std::nullopt};
  });
  ASSERT_TRUE(WaitServed(queue));
  ASSERT_TRUE(client_->Send(queue, "big"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  DropClient();  // the requester goes quiet
  ASSERT_TRUE(broker().Pause());
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();

  // The broker takes nothing for the silence limit: the write fails, the
  // link is given up, and the program knows it at once, while the broker is
  // still frozen. The slack covers the kernel's probe timer.
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count("Failed to publish a message: ") == 1; },
                         rabbitmq::SilenceLimit(kShortHeartbeat) + 5s))
      << "the reply was not cut off (did it fit in the socket buffers?): " << LogCapture::All();
  ASSERT_NO_FATAL_FAILURE(ExpectLinkKnownLost());

  ASSERT_TRUE(broker().Resume());
  auto reply = CallUntilAnswered(queue, "again", kHealTime);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "small again");
}

TEST_F(FaultTest, ExceptionOnTheIoThreadIsALinkLossAndHealed) {
  const std::string queue = NewQueue("thrown");
  auto& service = StartService(queue, kavlo::Action);
  ASSERT_TRUE(WaitServed(queue));
  ASSERT_TRUE(client_->Call(queue, "version"));

  const std::exception_ptr faults[] = {
      std::make_exception_ptr(std::bad_alloc()),
      std::make_exception_ptr(std::runtime_error("cannot decode a frame")),
  };
  for (const auto& fault : faults) {
    const int port = ProgramPort();
    ASSERT_NE(port, 0);
    rabbitmq::LinkOf(*conn_)->ThrowOnIoThreadForTest(fault);
    auto reply = CallUntilAnswered(queue, "version", kHealTime);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "v2.5.1\n");
    EXPECT_TRUE(DialledAgain(port));
  }
  EXPECT_FALSE(service.returned->load());
  EXPECT_EQ(LogCapture::Count("Open queue: " + queue), 1);
}

TEST_F(FaultTest, ChannelWhoseOpenerGaveUpIsClosedWhenItsAnswerArrives) {
  rabbitmq::DialOptions options;
  options.call_timeout = 1s;
  auto conn = rabbitmq::Dial(broker().amqp_url(), options);
  ASSERT_TRUE(conn) << conn.error().text();
  conn_ = *conn;  // the only connection of the program from here on
  ASSERT_TRUE(Eventually([&] { return ProgramChannels() == 0; }, 10s));

  // The broker cannot answer while frozen (for less than the silence
  // limit): the caller gives up.
  ASSERT_TRUE(broker().Pause());
  auto channel = conn_->Channel();
  ASSERT_TRUE(broker().Resume());
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().text(), "no answer from the broker link within 1 s");

  // The answer came after all; nobody took the channel, so it is closed
  // again, and not opened anew later.
  EXPECT_TRUE(Eventually([&] { return ProgramChannels() == 0; }, 10s));
  std::this_thread::sleep_for(4 * kDelay);
  EXPECT_EQ(ProgramChannels(), 0);
  auto again = conn_->Channel();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE((*again)->Close());
}

// A handler that counts its calls and holds each until the test lets it go.
// Each call answers "done BODY", with the failure of `error` and `bytesSent`
// when the test sets them before the service starts.
struct HeldHandler {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, calls = 0;
  bool released = false;
  std::optional<common::Error> error;
  std::optional<std::int64_t> bytesSent;

  rabbitmq::Handler Handler() {
    return [this](const std::string& body) {
      std::unique_lock lock(mu);
      ++calls;
      ++entered;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return released; });
      return rabbitmq::HandlerResult{"done " + body, error, bytesSent};
    };
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class LossDuringARequest : public FaultTest {
 protected:
  // A connection of its own that waits longer before it dials again (at
  // least half of this delay), so the test can act while the link is down.
  void SetUp() override {
    FaultTest::SetUp();
    if (HasFatalFailure()) return;
    common::env::Set("KAVLO_RETRY_DELAY_MS", "8000");
    auto slow = rabbitmq::Dial(broker().amqp_url());
    common::env::Set("KAVLO_RETRY_DELAY_MS", std::to_string(kDelay.count()));
    ASSERT_TRUE(slow) << slow.error().text();
    conn_ = *slow;
  }

  // Sends `body` while the service is held in its handler, breaks the
  // service's link (the requester keeps its own, and with it its reply
  // queue) and lets the handler finish while the link is down: neither the
  // reply nor the acknowledgement can go out.
  std::string LoseTheLinkWhileHandling(const std::string& queue, const std::string& body,
                                       const testing_support::RequestOptions& options) {
    auto sent = client_->Send(queue, body, options);
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_TRUE(handler_.WaitEntered(1));
    EXPECT_TRUE(broker().CloseConnectionsExcept(client_->local_port()));
    EXPECT_TRUE(Eventually(
        [&] {
          auto ch = conn_->Channel();
          return !ch && ch.error().text() == rabbitmq::kNotOpenText;
        },
        2s));
    handler_.Release();
    EXPECT_TRUE(
        Eventually([&] { return LogCapture::Count("Failed to acknowledge a message: ") == 1; }, 5s))
        << LogCapture::All();
    EXPECT_EQ(
        LogCapture::Count(std::string("Failed to publish a message: ") + rabbitmq::kNotOpenText),
        1);
    return sent ? *sent : std::string();
  }

  // Nothing waits on the queue and nothing is unacknowledged.
  bool QueueSettled(const std::string& queue) {
    return Eventually(
        [&] {
          auto row = broker().FindQueue(queue);
          return row && *row && (*row)->messages_ready == 0 && (*row)->messages_unacknowledged == 0;
        },
        10s);
  }

  HeldHandler handler_;
};

// How the request that is delivered again went the first time: the
// remembered reply is the first reply, failure headers and all.
struct RememberedReplyCase {
  const char* name;
  std::optional<std::string> error;  // the handler's failure, in "kavlo-error"
  std::optional<std::int64_t> bytesSent;
};
// Names the case in the test's listings, instead of its bytes.
void PrintTo(const RememberedReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class RememberedReply : public LossDuringARequest,
                        public ::testing::WithParamInterface<RememberedReplyCase> {};

TEST_P(RememberedReply, CarriedOutRequestIsAnsweredAgainNotCarriedOutTwice) {
  const RememberedReplyCase& c = GetParam();
  if (c.error) handler_.error = common::Error(*c.error);
  handler_.bytesSent = c.bytesSent;
  const ReplyHeaders want = ExpectedReplyHeaders(c.error, c.bytesSent);

  const std::string queue = NewQueue("once");
  StartService(queue, handler_.Handler());
  ASSERT_TRUE(WaitServed(queue));
  testing_support::RequestOptions options;
  options.correlation_id = "print-42";
  LoseTheLinkWhileHandling(queue, "x", options);

  // The broker delivers the request again once the consumer is back; the
  // remembered reply goes to the requester and the request is acknowledged.
  auto reply = client_->WaitReply(kHealTime, std::string("print-42"));
  ASSERT_TRUE(reply) << reply.error().text() << LogCapture::All();
  EXPECT_EQ(reply->body, "done x");
  EXPECT_EQ(reply->correlation_id, std::optional<std::string>("print-42"));
  EXPECT_EQ(reply->content_type, std::optional<std::string>("text/plain"));
  EXPECT_EQ(reply->properties_set, want.properties);
  EXPECT_EQ(reply->string_headers, want.strings);
  EXPECT_EQ(reply->int_headers, want.ints);
  EXPECT_EQ(handler_.Calls(), 1);
  EXPECT_EQ(LogCapture::Count("Request print-42 on queue " + queue +
                              " was carried out before; its reply is sent again"),
            1)
      << LogCapture::All();
  EXPECT_TRUE(QueueSettled(queue));

  // Later requests are carried out as usual.
  auto next = CallUntilAnswered(queue, "y", kHealTime);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->body, "done y");
  EXPECT_EQ(next->string_headers, want.strings);
  EXPECT_EQ(next->int_headers, want.ints);
  EXPECT_EQ(handler_.Calls(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    LossDuringARequest, RememberedReply,
    ::testing::Values(RememberedReplyCase{"Succeeded", std::nullopt, std::nullopt},
                      RememberedReplyCase{"FailedMidJob", "printer 04b8:0202: write timed out",
                                          4096}),
    [](const ::testing::TestParamInfo<RememberedReplyCase>& info) { return info.param.name; });

TEST_F(LossDuringARequest, RequestWithoutACorrelationIdIsCarriedOutAgain) {
  const std::string queue = NewQueue("noid");
  StartService(queue, handler_.Handler());
  ASSERT_TRUE(WaitServed(queue));
  testing_support::RequestOptions options;
  options.with_correlation_id = false;
  LoseTheLinkWhileHandling(queue, "x", options);
  // Nothing tells the redelivery from a new request: it is handled again.
  EXPECT_TRUE(Eventually([&] { return handler_.Calls() == 2; }, kHealTime));
  EXPECT_TRUE(QueueSettled(queue));
}

TEST_F(FaultTest, RedeliveredRequestThatWasNeverCarriedOutIsHandled) {
  const std::string queue = NewQueue("never");
  ASSERT_TRUE(client_->DeclareQueue(queue));
  // Another consumer takes the request and gives it back unanswered: the
  // broker delivers it to the service flagged as redelivered.
  auto holder = testing_support::AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(holder) << holder.error().text();
  ASSERT_TRUE((*holder)->HoldExclusive(queue));
  HeldHandler handler;
  handler.Release();
  StartService(queue, handler.Handler());
  testing_support::RequestOptions options;
  options.correlation_id = "drawer-7";
  ASSERT_TRUE(client_->Send(queue, "open", options));
  ASSERT_TRUE(Eventually(
      [&] {
        auto row = broker().FindQueue(queue);
        return row && *row && (*row)->messages_unacknowledged == 1;
      },
      10s));
  ASSERT_TRUE((*holder)->ReleaseHold());
  holder->reset();

  auto reply = client_->WaitReply(kHealTime, std::string("drawer-7"));
  ASSERT_TRUE(reply) << reply.error().text() << LogCapture::All();
  EXPECT_EQ(reply->body, "done open");
  EXPECT_EQ(handler.Calls(), 1);
  EXPECT_EQ(LogCapture::Count("was carried out before"), 0);
}

TEST_F(FaultTest, ManyLossesLeaveThreadsChannelsAndQueueListAsTheyWere) {
  const std::string box = NewQueue("box");
  const std::string drawer = NewQueue("drawer");
  StartService(box, kavlo::Action);
  StartService(drawer, [](const std::string&) {
    return rabbitmq::HandlerResult{"closed", std::nullopt};
  });
  ASSERT_TRUE(WaitServed(box));
  ASSERT_TRUE(WaitServed(drawer));
  ASSERT_TRUE(client_->Call(box, "version"));
  ASSERT_TRUE(client_->Call(drawer, "status"));
  // The supervisor's check opens and closes a channel on every pass.
  ASSERT_TRUE(kavlo::IsConnectedToMessageQueue(conn_, box));

  const int threads = testing_support::ThreadCount();
  const int channels = ProgramChannels();
  EXPECT_EQ(channels, 2);

  constexpr int kLosses = 6;
  for (int i = 0; i < kLosses; ++i) {
    DropClient();
    ASSERT_TRUE(broker().CloseAllConnections());
    for (const auto& [queue, answer] : {std::pair{box, "v2.5.1\n"}, std::pair{drawer, "closed"}}) {
      auto reply = CallUntilAnswered(queue, queue == box ? "version" : "status", kHealTime);
      ASSERT_TRUE(reply) << "after loss " << i + 1 << ": " << reply.error().text();
      EXPECT_EQ(reply->body, answer);
    }
    EXPECT_TRUE(kavlo::IsConnectedToMessageQueue(conn_, box));
    EXPECT_FALSE(kavlo::IsConnectedToMessageQueue(conn_, UniqueQueue("missing")));
  }

  // Give a re-open that should not happen the time to happen.
  std::this_thread::sleep_for(4 * kDelay);
  EXPECT_EQ(testing_support::ThreadCount(), threads);
  EXPECT_EQ(ProgramChannels(), channels);
  const auto list = rabbitmq::QueueList();
  EXPECT_EQ(list.count(box), 1u);
  EXPECT_EQ(list.count(drawer), 1u);
  EXPECT_EQ(LogCapture::Count("Open queue: " + box), 1);
  EXPECT_EQ(LogCapture::Count("Open queue: " + drawer), 1);
}

}  // namespace
}  // namespace rabbitmq_test
