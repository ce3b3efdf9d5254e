#include "common/env.h"

#include <cstdlib>

namespace common::env {

std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> Get(const std::string& name) {
  std::lock_guard lock(Lock());
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void Set(const std::string& name, const std::string& value) {
  std::lock_guard lock(Lock());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void Unset(const std::string& name) {
  std::lock_guard lock(Lock());
  ::unsetenv(name.c_str());
}

long GetMillis(const std::string& name, long fallback) {
  auto v = Get(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v->c_str(), &end, 10);
  if (end == v->c_str() || *end != '\0' || n <= 0) return fallback;
  return n;
}

}  // namespace common::env
