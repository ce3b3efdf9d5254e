// A first-in first-out queue between workers with a fixed capacity, the
// semantics of a channel: Push waits while the queue is full; with capacity 0
// it is a hand-over and Push waits until a receiver has taken the item.
// Queues of the daemon are never closed.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace common {

template <typename T>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  void Push(T item) {
    std::unique_lock lock(mu_);
    // Room for `capacity_` waiting items; a hand-over queue holds one item in
    // transit and its sender waits below until it has been taken.
    not_full_.wait(lock, [&] { return items_.size() < std::max<std::size_t>(capacity_, 1); });
    items_.push_back(std::move(item));
    const std::uint64_t my_ticket = ++pushed_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      taken_.wait(lock, [&] { return popped_ >= my_ticket; });
    }
  }

  // Like Push, but gives up after `timeout`; returns whether the item was
  // queued (for a hand-over: taken).
  template <typename Rep, typename Period>
  bool PushFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!not_full_.wait_until(
            lock, deadline, [&] { return items_.size() < std::max<std::size_t>(capacity_, 1); })) {
      return false;
    }
    if (capacity_ == 0) {
      // A hand-over that is not taken in time is withdrawn: it stays at the
      // back of the queue only while we wait for it.
      items_.push_back(std::move(item));
      const std::uint64_t my_ticket = ++pushed_;
      not_empty_.notify_one();
      if (taken_.wait_until(lock, deadline, [&] { return popped_ >= my_ticket; })) return true;
      // Not taken: it is the last item (capacity 1 for hand-over), remove it.
      items_.pop_back();
      --pushed_;
      not_full_.notify_one();
      return false;
    }
    items_.push_back(std::move(item));
    ++pushed_;
    not_empty_.notify_one();
    return true;
  }

  T Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return TakeLocked();
  }

  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  // Waits for an item until `stop` is asked to stop; nothing then.
  std::optional<T> Pop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T TakeLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    ++popped_;
    not_full_.notify_one();
    taken_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;  // also woken by a stop token
  std::condition_variable not_full_, taken_;
  std::deque<T> items_;
  std::uint64_t pushed_ = 0, popped_ = 0;
};

}  // namespace common
