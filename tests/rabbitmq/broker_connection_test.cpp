// The self-healing connection and channel against the private broker.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "kavlo/box_queue.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/errors.h"
#include "support/amqp_client.h"
#include "support/broker.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::AmqpClient;
using testing_support::Eventually;
using testing_support::LogCapture;

// The retry delay of these tests: every heal takes a few of them.
constexpr auto kDelay = 300ms;

class ConnectionTest : public testing_support::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    if (HasFatalFailure()) return;
    common::env::Set("KAVLO_RETRY_DELAY_MS", std::to_string(kDelay.count()));
    auto client = AmqpClient::Connect(broker().amqp_url());
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
  }

  std::shared_ptr<rabbitmq::Connection> MustDial() {
    auto conn = rabbitmq::Dial(broker().amqp_url());
    EXPECT_TRUE(conn) << conn.error().text();
    return conn ? *conn : nullptr;
  }

  // The local ports of this process's connections to the broker, as the
  // broker lists them.
  std::set<int> OwnConnections() {
    auto channels = broker().ChannelsOfThisProcess();
    EXPECT_TRUE(channels) << channels.error().text();
    std::set<int> ports;
    if (channels) {
      for (const auto& [port, count] : *channels) ports.insert(port);
    }
    return ports;
  }

  // Dials and finds the local port of the new connection among this
  // process's connections.
  std::shared_ptr<rabbitmq::Connection> DialTracked(int& port) {
    const std::set<int> before = OwnConnections();
    auto conn = MustDial();
    port = 0;
    for (int p : OwnConnections()) {
      if (before.count(p) == 0) port = p;
    }
    EXPECT_NE(port, 0);
    return conn;
  }

  int ChannelsOf(int port) {
    auto channels = broker().ChannelsOfThisProcess();
    EXPECT_TRUE(channels) << channels.error().text();
    if (!channels) return -1;
    auto it = channels->find(port);
    return it == channels->end() ? -1 : it->second;
  }

  LogCapture log_;
  std::unique_ptr<AmqpClient> client_;
};

int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // nothing listens there now
  return ntohs(addr.sin_port);
}

TEST_F(ConnectionTest, DialFailsWithoutWorkersAndNeverShowsThePassword) {
  const std::string port = std::to_string(broker().amqp_port());
  struct Case {
    std::string url;
    std::string error_part;
  };
  const Case cases[] = {
      {"http://guest:s3cret@localhost:" + port + "/%2f",
       "AMQP scheme must be either 'amqp://' or 'amqps://'"},
      {"amqp://guest:s3cret@local host:" + port + "/%2f", "space"},
      {"amqp://guest:s3cret@localhost:" + std::to_string(ClosedPort()) + "/%2f",
       "dial tcp localhost:"},
      {"amqp://guest:s3cret@localhost:" + port + "/%2f", "ACCESS_REFUSED"},
  };
  const int threads = testing_support::ThreadCount();
  for (const auto& c : cases) {
    auto conn = rabbitmq::Dial(c.url);
    ASSERT_FALSE(conn) << c.url;
    EXPECT_NE(conn.error().text().find(c.error_part), std::string::npos) << conn.error().text();
    EXPECT_EQ(conn.error().text().find("s3cret"), std::string::npos) << conn.error().text();
  }
  EXPECT_EQ(testing_support::ThreadCount(), threads);
  EXPECT_EQ(LogCapture::All().find("s3cret"), std::string::npos) << LogCapture::All();
}

TEST_F(ConnectionTest, SecondCloseReturnsNotOpenAndSendsNothing) {
  auto conn = MustDial();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch) << ch.error().text();
  const std::set<int> before = OwnConnections();
  ASSERT_EQ(before.size(), 2u);  // the test client's and ours

  EXPECT_FALSE((*ch)->IsClosed());
  EXPECT_TRUE((*ch)->Close());
  EXPECT_TRUE((*ch)->IsClosed());
  auto second = (*ch)->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), rabbitmq::kNotOpenText);

  // A close of a channel the broker no longer knows would have cost the
  // whole connection; it is the same connection, and it works.
  std::this_thread::sleep_for(3 * kDelay);
  auto again = conn->Channel();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE((*again)->QueueDeclare(UniqueQueue("close-twice"), false, true, false, false));
  EXPECT_EQ(OwnConnections(), before);
  EXPECT_EQ(LogCapture::Entries().size(), 0u) << LogCapture::All();
}

TEST_F(ConnectionTest, ClosedChannelNumbersAreUsedAgain) {
  // Every channel number ever used costs the client library a decoding
  // pool for the life of the connection: the checks of every pass open and
  // close a channel, so their numbers must not go round.
  int port = 0;
  auto conn = DialTracked(port);
  ASSERT_TRUE(conn);
  auto held = conn->Channel();
  ASSERT_TRUE(held) << held.error().text();
  for (int i = 0; i < 40; ++i) {
    auto ch = conn->Channel();
    ASSERT_TRUE(ch) << ch.error().text();
    EXPECT_FALSE((*ch)->HasConsumer(UniqueQueue("numbers")));  // a round trip on the channel
    (void)(*ch)->Close();
  }
  auto last = conn->Channel();
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_TRUE((*last)->QueueDeclare(UniqueQueue("numbers"), false, true, false, false));
  // The broker names a channel "PEER:PORT -> HOST:PORT (NUMBER)".
  auto names = broker().Ctl({"list_channels", "-q", "--no-table-headers", "name"});
  ASSERT_TRUE(names) << names.error().text();
  std::set<int> numbers;
  std::istringstream in(*names);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":" + std::to_string(port) + " ->") == std::string::npos) continue;
    numbers.insert(std::stoi(line.substr(line.rfind('(') + 1)));
  }
  EXPECT_EQ(numbers, (std::set<int>{1, 2})) << *names;
}

TEST_F(ConnectionTest, HasConsumerTellsMissingUnconsumedAndConsumedQueuesApart) {
  int port = 0;
  auto conn = DialTracked(port);
  ASSERT_TRUE(conn);
  const std::string missing = UniqueQueue("missing");
  const std::string idle = UniqueQueue("idle");
  const std::string served = UniqueQueue("served");
  ASSERT_TRUE(client_->DeclareQueue(idle, {}, false));
  ASSERT_TRUE(client_->DeclareQueue(served, {}, false));
  auto holder = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->HoldExclusive(served));

  {
    auto ch = conn->Channel();
    ASSERT_TRUE(ch);
    EXPECT_FALSE((*ch)->HasConsumer(missing));
    (void)(*ch)->Close();
  }
  const auto entries = LogCapture::Entries();
  ASSERT_EQ(entries.size(), 1u) << LogCapture::All();
  EXPECT_NE(entries[0].find("Failed to inspect queue '" + missing +
                            "': Exception (404) Reason: \"NOT_FOUND - no queue '" + missing +
                            "' in vhost '/'\""),
            std::string::npos)
      << entries[0];

  LogCapture::Clear();
  for (const auto& [queue, has] : {std::pair{idle, false}, std::pair{served, true}}) {
    auto ch = conn->Channel();
    ASSERT_TRUE(ch);
    EXPECT_EQ((*ch)->HasConsumer(queue), has) << queue;
    EXPECT_TRUE((*ch)->Close());
  }
  EXPECT_EQ(LogCapture::Entries().size(), 0u) << LogCapture::All();

  // The box-queue check asks the same question and closes its channel.
  EXPECT_FALSE(kavlo::IsConnectedToMessageQueue(conn, missing));
  EXPECT_FALSE(kavlo::IsConnectedToMessageQueue(conn, idle));
  EXPECT_TRUE(kavlo::IsConnectedToMessageQueue(conn, served));

  // Every channel was closed, and none came back, not even the one the
  // broker closed just before the program did.
  std::this_thread::sleep_for(4 * kDelay);
  EXPECT_EQ(ChannelsOf(port), 0);
}

TEST_F(ConnectionTest, ChannelClosedByTheBrokerOpensAgain) {
  int port = 0;
  auto conn = DialTracked(port);
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch);
  EXPECT_FALSE((*ch)->HasConsumer(UniqueQueue("missing")));
  // Closed by the broker (404), not by the program: re-opened after the delay.
  EXPECT_FALSE((*ch)->IsClosed());
  const std::string queue = UniqueQueue("after-reopen");
  EXPECT_TRUE(
      Eventually([&] { return (*ch)->QueueDeclare(queue, false, true, false, false).has_value(); },
                 20 * kDelay));
  EXPECT_EQ(ChannelsOf(port), 1);
  EXPECT_TRUE((*ch)->Close());
}

TEST_F(ConnectionTest, RefusedConsumerIsRegisteredAgainAndKeepsItsDeliveryQueue) {
  auto conn = MustDial();
  ASSERT_TRUE(conn);
  auto ch = conn->Channel();
  ASSERT_TRUE(ch);
  const std::string queue = UniqueQueue("later");
  // The queue does not exist yet: the broker refuses the consumer (and
  // closes the channel) until it does.
  auto deliveries = (*ch)->Consume(queue, "tag-" + queue, false, true, false, false);
  ASSERT_TRUE(deliveries);
  std::this_thread::sleep_for(3 * kDelay);
  ASSERT_TRUE(client_->DeclareQueue(queue, {}, false));
  const std::string body("first\0\xff", 7);
  ASSERT_TRUE(client_->Send(queue, body));
  auto delivery = deliveries->Take(common::Context::WithTimeout(40 * kDelay));
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(delivery->body, body);
  EXPECT_EQ(delivery->consumer_tag, "tag-" + queue);
  EXPECT_EQ(delivery->routing_key, queue);
  EXPECT_TRUE(delivery->properties.reply_to.has_value());
  EXPECT_TRUE(delivery->Ack());
  auto counts = client_->Inspect(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->consumers, 1u);
  EXPECT_TRUE((*ch)->Close());
  EXPECT_TRUE(Eventually(
      [&] {
        auto c = client_->Inspect(queue);
        return c && c->consumers == 0;
      },
      20 * kDelay));
  EXPECT_EQ(LogCapture::Entries().size(), 0u) << LogCapture::All();
}

TEST_F(ConnectionTest, ChannelDroppedWithAConsumerIsClosedAndLeavesNoThread) {
  int port = 0;
  auto conn = DialTracked(port);
  ASSERT_TRUE(conn);
  const std::string queue = UniqueQueue("dropped");
  ASSERT_TRUE(client_->DeclareQueue(queue, {}, false));
  const int threads = testing_support::ThreadCount();
  {
    auto ch = conn->Channel();
    ASSERT_TRUE(ch);
    auto deliveries = (*ch)->Consume(queue, "tag-" + queue, false, true, false, false);
    ASSERT_TRUE(Eventually(
        [&] {
          auto c = client_->Inspect(queue);
          return c && c->consumers == 1;
        },
        20 * kDelay));
  }
  // Nothing holds the channel any more: it is closed, its consumer with it.
  EXPECT_TRUE(Eventually([&] { return ChannelsOf(port) == 0; }, 20 * kDelay));
  auto counts = client_->Inspect(queue);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->consumers, 0u);
  EXPECT_EQ(testing_support::ThreadCount(), threads);
  (void)client_->DeleteQueue(queue);
}

}  // namespace
