// The wait before a re-dial, a channel re-open or a consumer
// re-registration.
#pragma once

#include <chrono>

namespace rabbitmq {

// A wait drawn at random from half to one and a half times `delay`.
//
// A broker that restarts drops every box of a fleet at one moment. Were each
// box to wait exactly the retry delay, the whole fleet would dial (TLS
// handshakes and all) and then re-open its channels in one second, again on
// every round the broker refuses. Drawn over a window as wide as the delay,
// the same boxes arrive spread over that window, while the mean pace stays
// the delay and no wait is shorter than half of it.
std::chrono::milliseconds RetryWait(std::chrono::milliseconds delay);

}  // namespace rabbitmq
