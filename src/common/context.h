// A cancellable context for calls that may wait on the network: the caller
// keeps a copy and may cancel it from any thread; the callee polls Done().
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace common {

class Context {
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

  void Cancel() const { state_->cancelled.store(true); }

  bool Done() const {
    return state_->cancelled.load() || (deadline_ && Clock::now() >= *deadline_);
  }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
  };
  Context() : state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace common
