// Runs the built kavlo binary as a child process in a working directory of
// its own, with an environment the test chooses, and captures what it writes;
// a socket standing in for the system log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// A unix datagram socket in a directory of its own, standing in for the
// system log: point KAVLO_SYSLOG_SOCKET (or the logger) at path() and read
// what arrives, one message per log entry.
class SyslogSocket {
 public:
  SyslogSocket();  // throws, saying why, when the socket cannot be made
  ~SyslogSocket();
  SyslogSocket(const SyslogSocket&) = delete;
  SyslogSocket& operator=(const SyslogSocket&) = delete;
  std::string path() const { return path_.string(); }
  // The next message, waiting at most `timeout` for it.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Closes and removes the socket, as a log daemon that goes away does.
  void Close();

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

struct DaemonOptions {
  std::vector<std::string> args;
  // The child's whole environment besides PATH, HOME, TZ and the sanitizer
  // options. KAVLO_SYSLOG_SOCKET is a path where no socket is unless set
  // here, so the daemon logs to standard error whether or not the machine
  // has a system log. KAVLO_STATUS_ADDR is 127.0.0.1:0 (a free port) unless
  // set here.
  std::map<std::string, std::string> env;
  std::filesystem::path workdir;
  // Removes the working directory after the child has entered it, so that no
  // file can be created there (root ignores permission bits).
  bool remove_workdir = false;
  // Standard output and error are pipes nobody reads: their read ends are
  // closed, so every write to them fails (EPIPE, SIGPIPE).
  bool closed_output = false;
  // The daemon ends with status 1 without a catalogue of allowed devices:
  // unless the working directory has one (or is to be removed), an empty one
  // is written there.
  bool empty_catalogue = true;
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();  // kills the child when it is still running
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The exit status once the child has ended, waiting at most `timeout`;
  // nothing when it is still running (or ended by a signal: then -signal).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Waits until `text` appears in what the child wrote (standard output and
  // error), at most `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;
  void Signal(int sig) const;

  std::string Stdout() const;
  std::string Stderr() const;
  std::string Output() const { return Stdout() + Stderr(); }
  // How often `text` occurs in the output.
  int Count(const std::string& text) const;
  pid_t pid() const { return pid_; }

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The path of the built daemon.
std::string DaemonBinary();

}  // namespace testing_support
