/*
 * Turns the program's calls into calls on the shared Link, handing over the channel's core so that
 * the link can work on whichever underlying channel carries it. The closed flag is the only state
 * of the channel changed here. Consume also builds a consumer record, and HasConsumer is built on
 * the passive declare. The other calls don't test the flag and leave a closed channel to the link.
 */
#include "rabbitmq/channel.h"

#include "common/logger.h"
#include "rabbitmq/errors.h"
#include "rabbitmq/link.h"

namespace rabbitmq {

Channel::Channel(std::shared_ptr<Link> link, std::shared_ptr<ChannelCore> core)
    : link_(std::move(link)), core_(std::move(core)) {}

Channel::~Channel() {
  // The exchange returns the old value, so only the first of Close and the destructor sees 0 and
  // closes the underlying channel.
  if (core_->closed.exchange(1) == 0) link_->CloseChannelLater(core_);
}

common::Status Channel::Close() {
  // The flag is set before the underlying channel closes, so the channel is
  // never opened again once the program has closed it.
  if (core_->closed.exchange(1) != 0) return common::Fail(ErrClosed());
  return link_->CloseChannel(core_);
}

bool Channel::IsClosed() const {
  return core_->closed.load() != 0;
}

std::shared_ptr<Deliveries> Channel::Consume(const std::string& queue, const std::string& consumer,
                                             bool autoAck, bool exclusive, bool noLocal,
                                             bool noWait, const Table& args) {
  auto core = std::make_shared<ConsumerCore>();
  core->queue = queue;
  core->tag = consumer;
  core->auto_ack = autoAck;
  core->exclusive = exclusive;
  core->no_local = noLocal;
  core->no_wait = noWait;
  core->args = args;
  // All settings are filled in before this call, because from here on the link shares the record.
  // The caller gets only its delivery queue.
  link_->StartConsumer(core_, core);
  return core->deliveries;
}

bool Channel::HasConsumer(const std::string& queueName) {
  // noWait must be false, since the consumer count comes from the broker's reply.
  auto info = QueueDeclarePassive(queueName, true, false, true, false);
  if (!info) {
    common::log::Printf("Failed to inspect queue '%s': %s", queueName, info.error());
    return false;
  }
  // An existing queue with 0 consumers gives false without a log line.
  return info->consumers > 0;
}

common::Result<QueueInfo> Channel::QueueDeclare(const std::string& name, bool durable,
                                                bool autoDelete, bool exclusive, bool noWait,
                                                const Table& args) {
  return link_->QueueDeclare(core_, name, false, durable, autoDelete, exclusive, noWait, args);
}

// Differs from QueueDeclare only in passing true as the third argument, passive, which asks about
// an existing queue and creates none.
common::Result<QueueInfo> Channel::QueueDeclarePassive(const std::string& name, bool durable,
                                                       bool autoDelete, bool exclusive, bool noWait,
                                                       const Table& args) {
  return link_->QueueDeclare(core_, name, true, durable, autoDelete, exclusive, noWait, args);
}

common::Status Channel::Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global) {
  return link_->Qos(core_, prefetchCount, prefetchSize, global);
}

common::Status Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory,
                                bool immediate, const Publishing& msg) {
  return link_->Publish(core_, exchange, key, mandatory, immediate, msg);
}

std::pair<common::Status, common::Status> Channel::PublishAndAck(const std::string& exchange,
                                                                 const std::string& key,
                                                                 const Publishing& msg,
                                                                 const Delivery& request) {
  return link_->PublishAndAck(core_, exchange, key, msg, request);
}

}  // namespace rabbitmq
