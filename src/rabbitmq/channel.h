// A broker channel that heals itself: when the broker or a link loss closes
// the underlying channel, a new one is opened after the retry delay, unless
// the program closed the channel. Consumers started through Consume come
// back on the new channel by themselves; their delivery queue stays the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"
#include "rabbitmq/deliveries.h"
#include "rabbitmq/message.h"

namespace rabbitmq {

class Link;
struct ChannelCore;

struct QueueInfo {
  std::string name;
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

class Channel {
 public:
  // Made by Connection::Channel.
  Channel(std::shared_ptr<Link> link, std::shared_ptr<ChannelCore> core);
  // A channel the program dropped without closing it is closed for it.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Closes the current underlying channel for good. A second call returns
  // the not-open error and sends nothing.
  common::Status Close();
  bool IsClosed() const;

  // Starts a consumer and returns its deliveries at once. The consumer is
  // registered with exactly these arguments on whatever underlying channel
  // is current, and again after every break or refusal, after the retry
  // delay, until the program closes the channel; its deliveries stay the
  // same stream throughout, and end when the channel is closed. They do not
  // keep the channel open: a channel nobody holds any more is closed.
  std::shared_ptr<Deliveries> Consume(const std::string& queue, const std::string& consumer,
                                      bool autoAck, bool exclusive, bool noLocal, bool noWait,
                                      const Table& args = {});

  // Whether `queueName` exists and has at least one consumer; every failure
  // is one log line and the answer no. A queue that does not exist makes the
  // broker close the underlying channel.
  bool HasConsumer(const std::string& queueName);

  common::Result<QueueInfo> QueueDeclare(const std::string& name, bool durable, bool autoDelete,
                                         bool exclusive, bool noWait, const Table& args = {});
  common::Result<QueueInfo> QueueDeclarePassive(const std::string& name, bool durable,
                                                bool autoDelete, bool exclusive, bool noWait,
                                                const Table& args = {});
  common::Status Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);
  common::Status Publish(const std::string& exchange, const std::string& key, bool mandatory,
                         bool immediate, const Publishing& msg);
  // A reply and the acknowledgement of its request in one step: publishes
  // on the current underlying channel, then acknowledges `request` on the
  // channel it came from, whatever the publish did.
  std::pair<common::Status, common::Status> PublishAndAck(const std::string& exchange,
                                                          const std::string& key,
                                                          const Publishing& msg,
                                                          const Delivery& request);

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<ChannelCore> core_;
};

}  // namespace rabbitmq
