/*
 * Flushes by hand because _exit skips the C library's own flush.
 */
#include "common/exit.h"

#include <unistd.h>

#include <cstdio>

namespace common {

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace common
