// One connection attempt to the broker with the system's settings: TCP or
// TLS, SASL PLAIN login, heartbeat 10 s, locale "en_US", the broker's channel
// limit and frame size, the whole attempt bounded by 30 s.
#pragma once

#include <amqp.h>

#include <chrono>
#include <memory>

#include "common/result.h"
#include "rabbitmq/uri.h"

namespace rabbitmq {

// The heartbeat interval asked of the broker.
inline constexpr std::chrono::seconds kHeartbeat{10};
// TCP connect, TLS handshake and the AMQP opening handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{30};

struct SessionDeleter {
  void operator()(amqp_connection_state_t state) const;
};
// An open AMQP connection of the client library: owned by one thread at a time.
using Session = std::unique_ptr<amqp_connection_state_t_, SessionDeleter>;

common::Result<Session> DialOnce(const URI& uri);

}  // namespace rabbitmq
