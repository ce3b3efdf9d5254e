// One connection attempt to the broker with the system's settings: TCP or
// TLS, SASL PLAIN login, heartbeat 10 s (unless a test asks for another),
// locale "en_US", the broker's channel limit and frame size, the whole attempt
// bounded by 30 s.
#pragma once

#include <amqp.h>

#include <chrono>
#include <memory>

#include "common/result.h"
#include "rabbitmq/dial_options.h"
#include "rabbitmq/uri.h"

namespace rabbitmq {

struct SessionDeleter {
  void operator()(amqp_connection_state_t state) const;
};
// An open AMQP connection of the client library: owned by one thread at a time.
using Session = std::unique_ptr<amqp_connection_state_t_, SessionDeleter>;

common::Result<Session> DialOnce(const URI& uri, std::chrono::seconds heartbeat);

}  // namespace rabbitmq
