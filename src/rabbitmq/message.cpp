/*
 * Passes a delivery's acknowledgement to its link, held weakly, and fails with ErrClosed once that
 * link is destroyed.
 */
#include "rabbitmq/message.h"

#include "rabbitmq/errors.h"
#include "rabbitmq/link.h"

namespace rabbitmq {

common::Status Delivery::Ack(bool multiple) const {
  auto link = link_.lock();
  if (!link) return common::Fail(ErrClosed());
  return link->Ack(channel_serial_, delivery_tag, multiple);
}

}  // namespace rabbitmq
