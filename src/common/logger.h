// The one process-wide logger. Every entry is "YYYY/MM/DD HH:MM:SS " in local
// time, then the message, with a newline added when missing, written whole
// even when many threads log at once. Destinations: the local system log
// (priority 5, tag "kavlo" with the pid), standard output with -v, and
// standard error when the system log cannot be reached.
#pragma once

#include <fmt/format.h>
#include <fmt/printf.h>

#include <ctime>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common::log {

enum class Output { Stderr, Stdout, Syslog };

inline constexpr const char* kDefaultSyslogSocket = "/dev/log";

// The system log's socket: KAVLO_SYSLOG_SOCKET from the process environment,
// or kDefaultSyslogSocket when it is unset or empty. The logger is connected
// before ".env" is loaded, so only the process environment can set it.
std::string SyslogSocketFromEnv();

// Connects the logger as start-up wants it: to the system log at
// `syslog_socket`, or to standard output instead when `verbose`; when the
// system log cannot be reached, the output stays standard error.
void Setup(bool verbose, const std::string& syslog_socket = kDefaultSyslogSocket);
Output CurrentOutput();

// Writes one entry: prefix, message, newline when missing.
void Write(std::string_view message);

// The entry text for a message logged at `when` (exposed for tests).
std::string FormatEntry(std::time_t when, std::string_view message);

namespace detail {
template <typename T>
std::string Text(const T& v) {
  return fmt::format("{}", v);
}
// printf-style formatting knows no user types: an Error prints as its text.
template <typename T>
const T& PrintfArg(const T& v) {
  return v;
}
inline const std::string& PrintfArg(const Error& e) {
  return e.text();
}
}  // namespace detail

// Line style: the values separated by single spaces, newline at the end.
template <typename... Args>
void Println(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += detail::Text(args), first = false), ...);
  out += '\n';
  Write(out);
}

// Format style: a printf-style format text ("%s", "%d").
template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  Write(fmt::sprintf(format, detail::PrintfArg(args)...));
}

// Plain style: the values' texts one after the other.
template <typename... Args>
void Print(const Args&... args) {
  std::string out;
  ((out += detail::Text(args)), ...);
  Write(out);
}

// Hands every later entry to `sink` instead of a descriptor (tests).
void SetSinkForTest(void (*sink)(std::string_view entry));

}  // namespace common::log
