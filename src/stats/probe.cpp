/*
 * Tests whether a TCP service accepts connections by opening one and closing it at once, without
 * sending anything. checkIpAndPort strips brackets, calls dial and prints the reason for a
 * failure. dial sets one deadline that resolve and then connectBefore share, so a slow lookup
 * leaves less time for connecting. A lookup thread may outlive the probe that started it; the two
 * share a Lookup, held by shared_ptr, and the runningLookups counter.
 */
#include "stats/probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/result.h"
#include "common/thread_name.h"
#include "stats/collector_io.h"

namespace stats {

namespace {

using Clock = std::chrono::steady_clock;

// Name lookups have no time limit of their own: each runs on a thread of its
// own, and a probe that gives up on one leaves it to finish there. No more
// than this many may run at once (twice the page's workers), so a dead name
// server cannot pile up threads; a probe beyond it fails at once.
constexpr int kMaxRunningLookups = 16;
// For a started lookup the thread itself lowers this at its end, so lookups that a probe gave up
// on still count.
std::atomic<int> runningLookups{0};

// Shared by the probe and its lookup thread; whichever lets go last frees the address list. `mu`
// guards rc, result and done until done is true, after which nothing writes them.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

// The addresses of host:port, resolved before `deadline`.
common::Result<std::shared_ptr<Lookup>> resolve(const std::string& host, const std::string& port,
                                                Clock::time_point deadline) {
  // An address literal needs no name server: no thread.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (addrinfo* literal = nullptr;
      ::getaddrinfo(host.c_str(), port.c_str(), &hints, &literal) == 0) {
    auto lookup = std::make_shared<Lookup>();
    lookup->result = literal;
    return lookup;
  }
  // fetch_add returns the count before this probe: with 15 running the lookup goes ahead, with 16
  // it gives its place back and fails.
  if (runningLookups.fetch_add(1) >= kMaxRunningLookups) {
    runningLookups.fetch_sub(1);
    return common::Fail("lookup " + host + ": too many lookups still running");
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // Everything is captured by value, because the probe and its strings may be gone before
    // getaddrinfo returns.
    std::thread([lookup, host, port] {
      common::NameThisThread(common::kStatusProbeThread);
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* result = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result);
      {
        std::lock_guard lock(lookup->mu);
        lookup->rc = rc;
        lookup->result = result;
        lookup->done = true;
      }
      lookup->done_cv.notify_all();
      runningLookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started, so the decrement at the thread's end will not run.
    runningLookups.fetch_sub(1);
    return common::Fail("lookup " + host + ": cannot start its thread: " + e.what());
  }

  // Declared after `lookup`, so it unlocks before this function lets go of the Lookup that holds
  // the mutex.
  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return common::Fail("lookup " + host + ": timed out");
  }
  if (lookup->rc != 0) return common::Fail("lookup " + host + ": " + ::gai_strerror(lookup->rc));
  return lookup;
}

common::Status connectBefore(const addrinfo& a, Clock::time_point deadline) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) return common::Fail(std::string("socket: ") + std::strerror(errno));
  int error = 0;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Assumed until poll reports the socket ready; SO_ERROR then replaces it, with 0 when the
      // connection stands.
      error = ETIMEDOUT;
      for (;;) {
        // Worked out again on each turn, so an interrupted poll does not extend the deadline: with
        // 5000 ms at the start and a signal after 2000, the next poll waits at most 3000.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          socklen_t len = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        }
        break;
      }
    }
  }
  ::close(fd);
  if (error == ETIMEDOUT) return common::Fail("i/o timeout");
  if (error != 0) return common::Fail(std::string("connect: ") + std::strerror(error));
  return common::Ok();
}

common::Status dial(const std::string& host, const std::string& port,
                    std::chrono::milliseconds timeout) {
  if (host.empty()) return common::Fail("no host is configured");
  const auto deadline = Clock::now() + timeout;
  auto lookup = resolve(host, port, deadline);
  if (!lookup) return common::Fail(lookup.error());
  // Stands only if the list is empty; otherwise the last address tried sets the result.
  common::Status last = common::Fail("lookup " + host + ": no address");
  for (const addrinfo* a = (*lookup)->result; a != nullptr; a = a->ai_next) {
    last = connectBefore(*a, deadline);
    if (last || Clock::now() >= deadline) break;
  }
  return last;
}

}  // namespace

// A colon in a bare host marks an IPv6 literal and gets brackets, so "::1" with port "5671"
// becomes "[::1]:5671"; a host already in brackets keeps the ones it has.
std::string joinHostPort(const std::string& host, const std::string& port) {
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool checkIpAndPort(const std::string& ip, const std::string& port,
                    std::chrono::milliseconds timeout) {
  const std::string address = joinHostPort(ip, port);
  std::string host = ip;
  // getaddrinfo takes an IPv6 literal without brackets, while the printed address keeps them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto dialed = dial(host, port, timeout);
  if (!dialed) {
    PrintLine("Failed to connect to " + address + ": " + dialed.error().text() + "\n");
    return false;
  }
  return true;
}

}  // namespace stats
