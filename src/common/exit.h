#pragma once

namespace common {

// Leaves the process with `status` at once, having flushed standard output
// and error; no static destructor runs, so nothing is torn down under a
// thread that is still alive.
[[noreturn]] void Exit(int status);

}  // namespace common
