/*
 * Passes closures from posting threads to the thread that takes them, and wakes it through an
 * eventfd. The list and the stop flag share one mutex, so a batch taken with stopped set is the
 * last one.
 */
#include "rabbitmq/commands.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace rabbitmq {

CommandQueue::CommandQueue() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CommandQueue::~CommandQueue() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool CommandQueue::Post(std::function<void()> command) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    commands_.push_back(std::move(command));
  }
  Wake();
  return true;
}

std::deque<std::function<void()>> CommandQueue::TakeAll(bool& stopped) {
  std::deque<std::function<void()>> batch;
  std::lock_guard lock(mu_);
  batch.swap(commands_);
  stopped = stopped_;
  return batch;
}

// Belongs before TakeAll: in the other order, a Post between the two would lose its wake. One read
// resets the counter, so three wakes need one Drain.
void CommandQueue::Drain() {
  std::uint64_t n = 0;
  (void)!read(wake_fd_, &n, sizeof(n));
}

void CommandQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  Wake();
}

void CommandQueue::Wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
}

}  // namespace rabbitmq
