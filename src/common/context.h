// A cancellable context for calls that may wait on the network or on other
// threads: the caller keeps a copy and may cancel it from any thread; the
// callee looks at Done(), blocks in Wait(), or has its own wait woken by
// OnCancel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace common {

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }

  // A context that ends at the given time or when cancelled.
  static Context WithTimeout(std::chrono::milliseconds timeout) {
    Context c;
    c.deadline_ = Clock::now() + timeout;
    return c;
  }

  // Wakes every Wait and runs every OnCancel callback, once.
  void Cancel() const {
    std::lock_guard running(state_->running);
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(state_->mu);
      if (state_->cancelled.exchange(true)) return;
      callbacks.swap(state_->callbacks);
    }
    state_->cv.notify_all();
    for (auto& [id, callback] : callbacks) callback();
  }

  bool Done() const {
    return state_->cancelled.load() || (deadline_ && Clock::now() >= *deadline_);
  }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until the context is cancelled or its deadline has passed; for a
  // context that has neither, for ever.
  void Wait() const {
    std::unique_lock lock(state_->mu);
    auto cancelled = [&] { return state_->cancelled.load(); };
    if (deadline_) {
      state_->cv.wait_until(lock, *deadline_, cancelled);
    } else {
      state_->cv.wait(lock, cancelled);
    }
  }

  // Blocks for `wait` at most, less when the context is cancelled or its
  // deadline comes first; false when the context is done.
  bool SleepFor(std::chrono::milliseconds wait) const {
    auto until = Clock::now() + wait;
    if (deadline_ && *deadline_ < until) until = *deadline_;
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return state_->cancelled.load(); });
    return !Done();
  }

  // Keeps an OnCancel callback registered while it lives. Once it is gone,
  // its callback neither runs nor will run. It must not be dropped from
  // inside its own callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mu);
        if (state_->callbacks.erase(id_) != 0) return;
      }
      // Taken by Cancel: wait until it has run.
      std::lock_guard running(state_->running);
    }

   private:
    friend class Context;
    Subscription(std::shared_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Runs `callback` when the context is cancelled, on the cancelling
  // thread; at once, on this thread, when it already is. The callback
  // should only wake a waiter (a deadline never runs it: a waiter that
  // honours deadlines waits until deadline() itself).
  [[nodiscard]] Subscription OnCancel(std::function<void()> callback) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->cancelled.load()) {
        const std::uint64_t id = state_->next_id++;
        state_->callbacks.emplace(id, std::move(callback));
        return Subscription(state_, id);
      }
    }
    callback();
    return Subscription();
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;  // guards the callbacks; Wait sleeps on it
    std::condition_variable cv;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next_id = 1;
    std::mutex running;  // held by Cancel while its callbacks run
  };
  Context() : state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace common
