// Names the calling thread as `top -H`, /proc/<pid>/task/<tid>/comm and the
// benchmarks show it. The kernel keeps 15 characters; a longer name is cut.
#pragma once

#include <pthread.h>

#include <string>

namespace common {

inline void NameThisThread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace common
