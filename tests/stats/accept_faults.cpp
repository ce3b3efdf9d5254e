#include "accept_faults.h"

#include <sys/socket.h>

#include <cerrno>

namespace stats_test {

stats::AcceptFn AcceptFaults::Accept() {
  return [this](int fd) {
    {
      std::lock_guard lock(mu_);
      if (failuresLeft_ > 0) {
        const int error = error_;
        if (--failuresLeft_ == 0) handedOut_.notify_all();
        errno = error;
        return -1;
      }
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  };
}

void AcceptFaults::FailNext(int error, int count) {
  std::lock_guard lock(mu_);
  error_ = error;
  failuresLeft_ = count;
}

bool AcceptFaults::WaitHandedOut(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return handedOut_.wait_for(lock, timeout, [&] { return failuresLeft_ == 0; });
}

}  // namespace stats_test
