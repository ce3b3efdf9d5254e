// The status server: every request, whatever its method, path, headers and
// body, is answered with the page, collected afresh.
//
// Threads. One thread accepts connections and hands each to a pool of
// kServerWorkers workers; up to kServerWaiting accepted connections wait for
// a worker, and while that many wait the accepting thread waits too, leaving
// further clients in the kernel's backlog. So a flood of clients holds a
// fixed number of threads, descriptors and pages in memory, however long it
// lasts. A connection carries one request: its request (line, headers, any
// body) may take kMaxRequestBytes and kRequestReadTime, and each write may
// stall kWriteStall, so a slow or endless client frees its worker within
// bounded time.
//
// Accept errors. A shortage (out of descriptors or kernel memory), a signal,
// or a connection that failed before it was taken makes accept() fail for a
// while and then work again: such errors pause accepting, kAcceptPauseFirst
// after the first failure and twice as long after each further one, up to
// kAcceptPauseMost, back to the start after a connection is taken; clients
// wait in the kernel's backlog meanwhile. Any other error ends Serve() and
// leaves the listening socket open, so that Serve() can take it up again.
// The HTTP library's own accept loop is not used: it retries only EMFILE
// (every millisecond) and EINTR, and on any other error closes the listening
// socket and returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "stats/sources.h"

namespace stats {

inline constexpr const char* kDefaultStatusAddr = ":8080";

// A request takes more than a second (the CPU sample) and up to 16 when the
// probed services are down, and each runs lsusb: eight at once serve a shop's
// few viewers and keep the box's threads and lsusb children to a handful
// (the HTTP library's own default is eight workers, too, and an unbounded
// queue).
inline constexpr std::size_t kServerWorkers = 8;
// Connections accepted and waiting for a worker: four rounds of the workers.
inline constexpr std::size_t kServerWaiting = 32;
// Pending connections the kernel keeps before the accepting thread takes them.
inline constexpr int kListenBacklog = 16;
// A browser's request is a few hundred bytes to a few KiB of headers.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// A browser sends its request in one go; a client that trickles it holds a
// worker at most this long.
inline constexpr std::chrono::seconds kRequestReadTime{10};
// A client that takes nothing of the page for this long is given up.
inline constexpr std::chrono::seconds kWriteStall{5};
// After the answer, what the client still sends is read and dropped for at
// most this long, so that closing does not reset the connection before the
// client has read the answer.
inline constexpr std::chrono::milliseconds kLingerTime{500};

// Accept errors that pass (see above) pause accepting this long at first:
// one passing failure costs a client in the backlog next to nothing.
inline constexpr std::chrono::milliseconds kAcceptPauseFirst{5};
// The pause doubles up to this: a lasting shortage costs one accept() a
// second, and the page is back within a second of the shortage's end.
inline constexpr std::chrono::milliseconds kAcceptPauseMost{1000};
// When serving ends on an error anyway, the daemon serves again on the same
// socket after this pause: back soon after a passing fault, and a lasting
// one logs a line every few seconds, not a flood.
inline constexpr std::chrono::seconds kServeAgainPause{5};

// Takes the next connection of the listening socket `fd` as accept4() does
// (a descriptor, or -1 with errno set).
using AcceptFn = std::function<int(int fd)>;

struct ServerOptions {
  Sources sources;
  // The page's template; tests replace it.
  std::string templateText;
  // accept4() with SOCK_CLOEXEC when empty; tests give errors a shared
  // machine cannot bring about for real (the system's file table full).
  AcceptFn accept;
};

class StatusServer {
 public:
  explicit StatusServer(ServerOptions options);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens on `address` ("host:port", ":port" for every address of the
  // host, "[v6]:port"); returns the port bound (port 0 picks a free one).
  // Fails with "listen tcp ADDRESS: REASON".
  common::Result<int> Listen(const std::string& address);
  // Serves on the calling thread, which it names common::kStatusPageThread, with
  // kServerWorkers workers of its own, until Stop() or until accept() fails
  // with an error that does not pass ("accept: REASON"). Passing errors are
  // retried after growing pauses; the first of a run is logged ("Status
  // server on ADDRESS: accept: REASON; retrying in N ms"), and so is the
  // first connection taken after it ("Status server on ADDRESS: accepting
  // again after N failed attempts"). Whatever ends it, the listening socket
  // stays open for another Serve().
  common::Status Serve();
  // Ends Serve() once the running requests are answered; a Serve() that
  // starts afterwards returns at once.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The page's listen address: KAVLO_STATUS_ADDR, or kDefaultStatusAddr when
// it is unset or empty.
std::string StatusAddress();

// The daemon's serving of its page on `server`, which listens on `address`
// already, until `stop` is asked to stop. The page never ends the daemon:
// when serving ends on an error, the error is logged ("Status server on
// ADDRESS: accept: REASON; serving again in 5 s") and, after
// kServeAgainPause, the same socket is served again.
void ServeUntilStopped(StatusServer& server, const std::string& address,
                       const std::stop_token& stop);

}  // namespace stats
