#include "common/logger.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/env.h"

namespace common::log {
namespace {

// How long one entry may wait for room in the system log socket before it is
// written to standard error instead: long enough for a busy journald, short
// enough that a stuck log never stalls the daemon.
constexpr int kSyslogSendWaitMs = 100;

// The system log's priority: severity notice (5), no facility bits.
constexpr int kSyslogPriority = 5;
constexpr const char* kSyslogTag = "kavlo";

struct State {
  std::mutex mu;
  Output output = Output::Stderr;
  std::string socket_path;
  int fd = -1;
  int socket_type = SOCK_DGRAM;
  void (*sink)(std::string_view) = nullptr;
};

State& state() {
  static State* s = new State();  // never destroyed: workers may log during exit
  return *s;
}

int ConnectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tries a datagram socket first, then a stream socket, as syslog daemons offer either.
bool ConnectSyslogLocked(State& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ConnectUnix(s.socket_path, type);
    if (fd >= 0) {
      s.fd = fd;
      s.socket_type = type;
      return true;
    }
  }
  return false;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool SendSyslogOnce(State& s, const std::string& packet) {
  if (s.fd < 0) return false;
  for (;;) {
    ssize_t n = ::send(s.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size())) return true;
    if (n >= 0) return false;  // a partial stream write: give up on this socket
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{s.fd, POLLOUT, 0};
      if (::poll(&p, 1, kSyslogSendWaitMs) > 0 && (p.revents & POLLOUT)) continue;
    }
    return false;
  }
}

std::string SyslogPacket(std::time_t now, const std::string& entry) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm);
  std::string packet = fmt::format("<{}>{} {}[{}]: {}", kSyslogPriority, stamp, kSyslogTag,
                                   static_cast<long>(::getpid()), entry);
  if (packet.back() != '\n') packet += '\n';
  return packet;
}

}  // namespace

std::string FormatEntry(std::time_t when, std::string_view message) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string entry(prefix);
  entry.append(message);
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

std::string SyslogSocketFromEnv() {
  const auto path = env::Get("KAVLO_SYSLOG_SOCKET");
  return path && !path->empty() ? *path : kDefaultSyslogSocket;
}

void Setup(bool verbose, const std::string& syslog_socket) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.socket_path = syslog_socket;
  if (!ConnectSyslogLocked(s)) {
    s.output = Output::Stderr;
    return;
  }
  if (verbose) {
    ::close(s.fd);
    s.fd = -1;
    s.output = Output::Stdout;
  } else {
    s.output = Output::Syslog;
  }
}

Output CurrentOutput() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.output;
}

void Write(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  const std::string entry = FormatEntry(now, message);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.sink != nullptr) {
    s.sink(entry);
    return;
  }
  switch (s.output) {
    case Output::Stdout:
      WriteAll(STDOUT_FILENO, entry);
      return;
    case Output::Stderr:
      WriteAll(STDERR_FILENO, entry);
      return;
    case Output::Syslog: {
      const std::string packet = SyslogPacket(now, entry);
      // The log daemon may have restarted: reconnect once before falling back.
      if (SendSyslogOnce(s, packet)) return;
      if (ConnectSyslogLocked(s) && SendSyslogOnce(s, packet)) return;
      WriteAll(STDERR_FILENO, entry);
      return;
    }
  }
}

void SetSinkForTest(void (*sink)(std::string_view entry)) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.sink = sink;
}

}  // namespace common::log
