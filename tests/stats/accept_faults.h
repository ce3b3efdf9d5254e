// Accept errors on demand, for the errors a test cannot bring about for real
// on a shared machine (the system's file table full, the kernel out of
// memory): the kernel stops the accept() and accept4() calls of one thread,
// and of the threads it starts afterwards, and this object answers each one,
// either with the error a test asked for or by letting the call run as it
// would have (seccomp user notification, Linux 5.5 and newer). Everything
// else of the server runs as it does on the box. qemu-user refuses seccomp
// filters: under it Arm() fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/result.h"

namespace stats_test {

class AcceptFaults {
 public:
  AcceptFaults();
  // Lets the calls still to come run (they fail with ENOSYS once the
  // answering ends: stop the armed thread before).
  ~AcceptFaults();
  AcceptFaults(const AcceptFaults&) = delete;
  AcceptFaults& operator=(const AcceptFaults&) = delete;

  // On the thread whose calls are to be answered, before its first accept:
  // fails, saying why, when the kernel takes no filter.
  common::Status Arm();
  // The next `count` calls fail with `error`; the calls after them run.
  void FailNext(int error, int count);
  // Waits at most `timeout` until the failures asked for have been handed
  // out; false when some are still to come.
  bool WaitHandedOut(std::chrono::milliseconds timeout);

 private:
  void answer();

  std::mutex mu_;
  std::condition_variable changed_;
  int listener_ = -1;  // the filter's notification descriptor, once armed
  bool stop_ = false;
  int error_ = 0;
  int failuresLeft_ = 0;
  std::thread answering_;
};

}  // namespace stats_test
