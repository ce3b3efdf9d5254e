// The link's fixed timings, the few a test may change when it dials, and
// the type of the queues served over the connection.
#pragma once

#include <chrono>

#include "rabbitmq/queue_type.h"

namespace rabbitmq {

// The heartbeat interval asked of the broker.
inline constexpr std::chrono::seconds kHeartbeat{10};
// TCP connect, TLS handshake and the AMQP opening handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// How long a caller waits for one command of the I/O thread. A silent broker
// is declared lost after two heartbeat intervals (20 s), and a write the
// broker takes nothing of fails after as long; both fail every command
// waiting on them. This bound lies well beyond that: it only stops a caller
// from hanging on an I/O thread that is itself held up.
inline constexpr std::chrono::seconds kCallTimeout{45};
// The default mean pause before a re-dial, a channel re-open or a consumer
// re-registration (each wait drawn around it: retry_wait.h);
// KAVLO_RETRY_DELAY_MS overrides it.
inline constexpr std::chrono::milliseconds kDefaultRetryDelay{5000};

// Two heartbeat intervals: the broker sends a heartbeat every half interval
// when it has nothing else to say, so a link silent for this long is gone,
// and so is one whose broker took none of our bytes for this long.
inline constexpr std::chrono::milliseconds SilenceLimit(std::chrono::seconds heartbeat) {
  return 2 * heartbeat;
}

// The daemon dials with the defaults; tests shorten them to see a lost link
// or a caller that gave up without waiting for the real intervals.
struct DialOptions {
  std::chrono::seconds heartbeat = kHeartbeat;
  std::chrono::seconds call_timeout = kCallTimeout;
  // What Serve declares its queues as (the daemon's KAVLO_QUEUE_TYPE).
  QueueType queue_type = QueueType::Classic;
};

}  // namespace rabbitmq
