/*
 * Sends methods, messages and acknowledgements over a library connection that it borrows and never
 * frees. A send checks Connected() first; a bad status goes through Failed to Break, whose flag
 * the link's I/O loop reads to tear down and call Detach. There is no lock, so calls belong on the
 * I/O thread.
 */
#include "rabbitmq/outbox.h"

#include <fmt/format.h>

#include "rabbitmq/amqp_error.h"
#include "rabbitmq/errors.h"
#include "rabbitmq/frames.h"

namespace rabbitmq {

void Outbox::Attach(amqp_connection_state_t state) {
  state_ = state;
  broken_ = false;
  why_.clear();
}

// Clearing the flag keeps the I/O loop from tearing down again each turn; the null state still
// blocks writes.
void Outbox::Detach() {
  state_ = nullptr;
  broken_ = false;
}

void Outbox::Break(const std::string& why) noexcept {
  if (broken_) return;
  // Set before the copy, so the link counts as broken even if copying the reason throws.
  broken_ = true;
  try {
    why_ = why;
  } catch (...) {
    why_.clear();  // no memory even for the reason
  }
}

bool Outbox::Method(std::uint16_t number, amqp_method_number_t id, void* method) {
  if (!Connected()) return false;
  const int rc = amqp_send_method(state_, number, id, method);
  if (rc == AMQP_STATUS_OK) return true;
  (void)Failed(rc);
  return false;
}

common::Status Outbox::Publish(std::uint16_t number, const std::string& exchange,
                               const std::string& key, bool mandatory, bool immediate,
                               const Publishing& msg) {
  // Number 0 is refused here without breaking the link, since only the channel is closed.
  if (number == 0 || !Connected()) return common::Fail(ErrClosed());
  // Must outlive the send, which reads the properties through a pointer.
  const WireProperties props(msg.properties);
  const int rc = amqp_basic_publish(state_, number, Bytes(exchange), Bytes(key), mandatory,
                                    immediate, &props.properties, Bytes(msg.body));
  if (rc != AMQP_STATUS_OK) return Failed(rc);
  return common::Ok();
}

common::Status Outbox::Ack(std::uint16_t number, std::uint64_t tag, bool multiple) {
  if (number == 0 || !Connected()) return common::Fail(ErrClosed());
  const int rc = amqp_basic_ack(state_, number, tag, multiple);
  if (rc != AMQP_STATUS_OK) return Failed(rc);
  return common::Ok();
}

common::Status Outbox::Reject(std::uint16_t number, std::uint64_t tag) {
  if (number == 0 || !Connected()) return common::Fail(ErrClosed());
  const int rc = amqp_basic_reject(state_, number, tag, /*requeue=*/false);
  if (rc != AMQP_STATUS_OK) return Failed(rc);
  return common::Ok();
}

common::Status Outbox::Failed(int status) {
  const std::string why = fmt::format("write to the broker: {}", StatusText(status));
  Break(why);
  return common::Fail(why);
}

}  // namespace rabbitmq
