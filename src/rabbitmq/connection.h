// The broker connection that heals itself: one AMQP connection shared by
// every thread of the program, dialled again after every loss.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "rabbitmq/channel.h"
#include "rabbitmq/dial_options.h"
#include "rabbitmq/message.h"
#include "rabbitmq/queue_service.h"
#include "rabbitmq/queue_type.h"

namespace rabbitmq {

class Link;

class Connection {
 public:
  Connection(std::shared_ptr<Link> link, QueueType queueType)
      : link_(std::move(link)), queueType_(queueType) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a channel on the current underlying connection; fails while the
  // link is down.
  common::Result<std::shared_ptr<rabbitmq::Channel>> Channel();

  // Sets up the service of `queue` (a durable queue of the type the
  // connection was dialled with, prefetch 1, an exclusive consumer
  // "consumer-<queue>"), logs "Open queue: <queue>",
  // lists the queue in QueueList and then carries out its requests with
  // `action` on the calling thread, one at a time, until `stop` is
  // cancelled; a request being carried out then is finished, replied to and
  // acknowledged first. A declaration the broker refuses (the queue's
  // cluster node is away, or the queue exists with another type or other
  // arguments) is said once, and again when the refusal changes, and tried
  // again after each retry wait until the broker takes it or `stop` is
  // cancelled. Returns at once, after one log line, when the channel cannot
  // be opened or the prefetch is refused. `running`, when given, shows the
  // request being carried out.
  void Serve(const std::string& queue, Handler action, const common::Context& stop,
             RunningRequest* running = nullptr);

  // The type of the queues Serve declares.
  QueueType ServedQueueType() const { return queueType_; }
  // The mean wait before the link retries what the broker refused.
  std::chrono::milliseconds RetryDelay() const;

 private:
  friend std::shared_ptr<Link> LinkOf(const Connection& conn);
  std::shared_ptr<Link> link_;
  const QueueType queueType_;
};

// The link behind a connection, for tests that reach inside it.
std::shared_ptr<Link> LinkOf(const Connection& conn);

// Dials the broker at `url` (an "amqp" or "amqps" URI). The first dial's
// error goes to the caller; after a later loss the connection dials again,
// each time after a wait drawn from half to one and a half times
// KAVLO_RETRY_DELAY_MS (5000 ms), until it succeeds, silently.
common::Result<std::shared_ptr<Connection>> Dial(const std::string& url,
                                                 const DialOptions& options = {});

}  // namespace rabbitmq
