#include "common/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace common {

namespace {

std::mutex& FinishWorkLock() {
  static std::mutex mu;
  return mu;
}
// Lives for the process: End may run while other threads end.
std::function<void()>& FinishWork() {
  static auto* finish = new std::function<void()>();
  return *finish;
}
std::atomic<bool> ending{false};

}  // namespace

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

bool Ending() {
  return ending.load();
}

void SetOrderlyEnd(std::function<void()> finishWork) {
  std::lock_guard lock(FinishWorkLock());
  FinishWork() = std::move(finishWork);
}

void End(int status) {
  if (ending.exchange(true)) {
    // Another thread is ending the process; it leaves with its status.
    for (;;) ::pause();
  }
  std::function<void()> finish;
  {
    std::lock_guard lock(FinishWorkLock());
    finish = FinishWork();
  }
  if (finish) finish();
  Exit(status);
}

}  // namespace common
