// The process environment is read by the status page while the configuration
// loader changes it; every read and change goes through these functions,
// which hold one process-wide lock (setenv/getenv are not thread-safe).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace common::env {

// The lock itself, for a caller that must make several changes as one step.
std::mutex& Lock();

// Returns the value, or nothing when the variable is not set at all.
std::optional<std::string> Get(const std::string& name);
void Set(const std::string& name, const std::string& value);
void Unset(const std::string& name);

// A positive integer setting in milliseconds, or `fallback` when the variable
// is unset, empty or not a positive number.
long GetMillis(const std::string& name, long fallback);

}  // namespace common::env
