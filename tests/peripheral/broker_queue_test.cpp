// Whether a peripheral's queue is served, asked of the private broker.
#include <gtest/gtest.h>

#include <thread>

#include "common/context.h"
#include "peripheral/registration.h"
#include "rabbitmq/connection.h"
#include "support/amqp_client.h"
#include "support/broker.h"

namespace peripheral {
namespace {

using namespace std::chrono_literals;

// Follows one queue through the states missing, declared without a consumer, consumed, and
// abandoned again. The same connection asks the question and serves the queue on a second thread,
// while a separate admin client declares and deletes it.
class PeripheralQueueTest : public testing_support::BrokerTest {};

TEST_F(PeripheralQueueTest, IsConnectedToMessageQueueOnlyWhileTheQueueHasAConsumer) {
  auto conn = rabbitmq::Dial(broker().amqp_url());
  ASSERT_TRUE(conn) << conn.error().text();
  auto admin = testing_support::AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(admin) << admin.error().text();

  Peripheral p;
  p.KavloUid = UniqueQueue("k7");
  p.VendorId = "04b8";
  p.ProductId = "0202";
  const std::string queue = p.MessageQueueName();

  EXPECT_FALSE(IsConnectedToMessageQueue(p, **conn)) << "no such queue";
  ASSERT_TRUE((*admin)->DeclareQueue(queue, {{"x-queue-type", "classic"}}));
  EXPECT_FALSE(IsConnectedToMessageQueue(p, **conn)) << "a queue without a consumer";

  const common::Context stop = common::Context::Background();
  std::thread service([&] { (*conn)->Serve(queue, rabbitmq::Handler{}, stop); });
  // Polled, because the consumer appears some time after the thread starts. EXPECT rather than
  // ASSERT: an early return would destroy a joinable thread, which ends the process.
  EXPECT_TRUE(
      testing_support::Eventually([&] { return IsConnectedToMessageQueue(p, **conn); }, 10s));
  // Cancel has to precede join, since the thread ends only when Serve returns.
  stop.Cancel();
  service.join();
  EXPECT_TRUE(
      testing_support::Eventually([&] { return !IsConnectedToMessageQueue(p, **conn); }, 10s));
  (void)(*admin)->DeleteQueue(queue);
}

}  // namespace
}  // namespace peripheral
