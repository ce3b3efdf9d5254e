#pragma once

namespace common {

// The one way the daemon ends: flushes standard output and error and leaves
// with `status` at once, so that no static destructor runs under a worker
// that is still alive.
[[noreturn]] void Exit(int status);

}  // namespace common
