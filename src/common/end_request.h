// The end of the daemon as its parts ask for it: the first exit status asked
// for is the one the daemon ends with; later ones change nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace common {

class EndRequest {
 public:
  // Asks for the end with `status`; returns whether this was the first ask.
  bool Ask(int status) {
    {
      std::lock_guard lock(mu_);
      if (status_) return false;
      status_ = status;
    }
    asked_.notify_all();
    return true;
  }

  // Blocks until an end is asked for; returns its status.
  int Wait() {
    std::unique_lock lock(mu_);
    asked_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }

  std::optional<int> Asked() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable asked_;
  std::optional<int> status_;
};

}  // namespace common
