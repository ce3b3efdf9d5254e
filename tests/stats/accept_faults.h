// Accept errors on demand, for the errors a test cannot bring about for real
// on a shared machine (the system's file table full, the kernel out of
// memory): the server takes its connections through Accept(), which fails
// the calls a test asked to fail and lets the others run as accept4() does.
// Everything else of the server runs as it does on the box.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "stats/server.h"

namespace stats_test {

class AcceptFaults {
 public:
  // The accept function for the server's options; it refers to this object,
  // which must outlive the server's accepting thread.
  stats::AcceptFn Accept();
  // The next `count` calls fail with `error`; the calls after them run.
  void FailNext(int error, int count);
  // Waits at most `timeout` until the failures asked for have been handed
  // out; false when some are still to come.
  bool WaitHandedOut(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable handedOut_;
  int error_ = 0;
  int failuresLeft_ = 0;
};

}  // namespace stats_test
