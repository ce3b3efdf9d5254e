// The write side of the link's current library connection. Every part of the
// I/O thread writes through it; the first failed write breaks the link, and
// every write after that fails at once until the link has been torn down and
// dialled again.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <string>

#include "common/result.h"
#include "rabbitmq/message.h"

namespace rabbitmq {

class Outbox {
 public:
  // A new connection to write to; the link is whole again.
  void Attach(amqp_connection_state_t state);
  // The connection is gone.
  void Detach();

  bool Connected() const { return state_ != nullptr && !broken_; }
  bool broken() const { return broken_; }
  // Why the link broke.
  const std::string& why() const { return why_; }
  // Marks the link broken; the first reason is kept. Never throws.
  void Break(const std::string& why) noexcept;

  // A method on channel `number` (0: the connection); false when the link
  // is down or the write failed.
  bool Method(std::uint16_t number, amqp_method_number_t id, void* method);
  // basic.publish with its content on channel `number`, which is 0 when the
  // channel is not open.
  common::Status Publish(std::uint16_t number, const std::string& exchange, const std::string& key,
                         bool mandatory, bool immediate, const Publishing& msg);
  common::Status Ack(std::uint16_t number, std::uint64_t tag, bool multiple);
  // basic.reject without requeueing.
  common::Status Reject(std::uint16_t number, std::uint64_t tag);

 private:
  // Breaks the link over a failed write and says so.
  common::Status Failed(int status);

  amqp_connection_state_t state_ = nullptr;
  bool broken_ = false;
  std::string why_;
};

}  // namespace rabbitmq
