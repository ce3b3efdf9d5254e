// The process environment is read by the status page and the workers while
// the configuration loader changes it, and getenv/setenv are not safe to run
// beside each other: every read and change goes through this file, under one
// process-wide lock.
//
// A Guard holds the lock for as long as it lives and reads and changes the
// environment through it. Whoever reads or changes several variables as one
// step holds one Guard for all of them: the loader puts ".env" and
// "kavlo.conf" into the environment and binds the record under one Guard, so
// a reader with a Guard sees all of a load or none of it. The free functions
// take the lock for one call each. A thread never takes the lock twice: a
// free function, or a second Guard, on a thread that holds a Guard ends the
// process with a message instead of waiting for itself.
#pragma once

#include <optional>
#include <string>

namespace common::env {

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The value, or nothing when the variable is not set at all.
  std::optional<std::string> Get(const std::string& name) const;
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  // A positive integer setting in milliseconds, or `fallback` when the
  // variable is unset, empty or not a positive number.
  long GetMillis(const std::string& name, long fallback) const;
};

// Each takes the lock for this one call (see Guard for what they do).
std::optional<std::string> Get(const std::string& name);
void Set(const std::string& name, const std::string& value);
void Unset(const std::string& name);
long GetMillis(const std::string& name, long fallback);

}  // namespace common::env
