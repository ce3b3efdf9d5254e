#pragma once

#include <functional>

namespace common {

// The one way the daemon ends: flushes standard output and error and leaves
// with `status` at once, so that no static destructor runs under a worker
// that is still alive.
[[noreturn]] void Exit(int status);

// The orderly end of a daemon that is serving requests: start-up registers
// what stops taking work and lets the work being done finish within a bound;
// End runs it and then leaves through Exit with `status`. Before anything is
// registered, End is Exit. When an end is under way already, a further End
// waits for it: the first status is the one the process ends with.
void SetOrderlyEnd(std::function<void()> finishWork);
[[noreturn]] void End(int status);
// Whether an orderly end is under way: workers start no new work.
bool Ending();

}  // namespace common
