#include "rabbitmq/retry_wait.h"

#include <random>

namespace rabbitmq {

std::chrono::milliseconds RetryWait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return std::chrono::milliseconds(0);
  // Seeded apart on every box and thread: boxes that booted from one image
  // at one moment must not draw the same waits.
  thread_local std::minstd_rand draws{std::random_device{}()};
  std::uniform_int_distribution<std::chrono::milliseconds::rep> wait(delay.count() / 2,
                                                                     delay.count() * 3 / 2);
  return std::chrono::milliseconds(wait(draws));
}

}  // namespace rabbitmq
