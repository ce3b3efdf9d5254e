/*
 * Passes deliveries to a waiting reader through a locked queue; End drops those not yet taken and
 * makes later Puts do nothing.
 */
#include "rabbitmq/deliveries.h"

namespace rabbitmq {

void Deliveries::Put(Delivery delivery) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    waiting_.push_back(std::move(delivery));
  }
  cv_.notify_one();
}

void Deliveries::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    waiting_.clear();
  }
  cv_.notify_all();
}

std::optional<Delivery> Deliveries::Take(const common::Context& stop) {
  auto woken = stop.OnCancel([this] {
    // Without the lock, a cancel falling between the reader's check of `ready` and its sleep would
    // wake nobody.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return ended_ || !waiting_.empty() || stop.Done(); };
  if (const auto deadline = stop.deadline()) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  if (ended_ || stop.Done()) return std::nullopt;
  Delivery d = std::move(waiting_.front());
  waiting_.pop_front();
  return d;
}

}  // namespace rabbitmq
