// The deliveries of one consumer, in arrival order: the link hands each over
// without ever waiting, the consumer's reader takes them one by one. The
// stream ends when the program closes the consumer's channel.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "rabbitmq/message.h"

namespace rabbitmq {

class Deliveries {
 public:
  // The next delivery, waiting for as long as the stream lasts and `stop` is
  // not done; nothing once either has ended. The wait is woken by a
  // delivery, the end of the stream, or the cancellation or deadline of
  // `stop`: it never polls.
  std::optional<Delivery> Take(const common::Context& stop = common::Context::Background());

 private:
  friend class Link;
  friend class ChannelTable;
  // The link's side: never waits for the reader.
  void Put(Delivery delivery);
  void End();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> waiting_;
  bool ended_ = false;
};

}  // namespace rabbitmq
