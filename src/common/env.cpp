/*
 * Serialises access to the process environment through one mutex, which a Guard holds for its
 * whole life. The free functions each create a temporary Guard for a single call, so a thread
 * already holding one must use its members instead, or the process aborts. Several reads and
 * writes belong under one Guard when they must be seen together.
 */
#include "common/env.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace common::env {

namespace {

std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

// Whether this thread holds the lock: taking it again would wait for ever.
thread_local bool held_here = false;

}  // namespace

Guard::Guard() {
  if (held_here) {
    std::fputs("kavlo: the environment lock was taken twice on one thread\n", stderr);
    std::abort();
  }
  Lock().lock();
  held_here = true;
}

Guard::~Guard() {
  held_here = false;
  Lock().unlock();
}

std::optional<std::string> Guard::Get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is held, as a later setenv may invalidate the pointer.
  return std::string(v);
}

void Guard::Set(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Guard::Unset(const std::string& name) {
  ::unsetenv(name.c_str());
}

long Guard::GetMillis(const std::string& name, long fallback) const {
  auto v = Get(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  // The whole text must be a number above zero: "250" gives 250, while "250ms", "0" and "-5" give
  // the fallback.
  if (end == v->c_str() || *end != '\0' || n <= 0) return fallback;
  return n;
}

std::optional<std::string> Get(const std::string& name) {
  return Guard().Get(name);
}

void Set(const std::string& name, const std::string& value) {
  Guard().Set(name, value);
}

void Unset(const std::string& name) {
  Guard().Unset(name);
}

long GetMillis(const std::string& name, long fallback) {
  return Guard().GetMillis(name, fallback);
}

}  // namespace common::env
