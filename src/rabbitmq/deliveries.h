// The deliveries of one consumer, in arrival order: the link hands each over
// without ever waiting, the consumer's reader takes them one by one. The
// stream ends when the program closes the consumer's channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "rabbitmq/message.h"

namespace rabbitmq {

class Deliveries {
 public:
  // The next delivery, waiting for as long as the stream lasts; nothing
  // once it has ended.
  std::optional<Delivery> Take();
  // The same, but nothing also when no delivery came within `timeout`.
  std::optional<Delivery> TakeFor(std::chrono::milliseconds timeout);

 private:
  friend class Link;
  // The link's side: never waits for the reader.
  void Put(Delivery delivery);
  void End();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> waiting_;
  bool ended_ = false;
};

}  // namespace rabbitmq
