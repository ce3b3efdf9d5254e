#include "stats/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/logger.h"
#include "common/thread_name.h"
#include "stats/page.h"

namespace stats {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// Rounded up: poll() may wake anywhere in its timer's slack after the whole
// milliseconds it was given, so a rounded-down wait can end before the
// deadline, and a read would then take a slow client for a failed one.
int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until `fd` is ready for `events` or `deadline` passes.
Wait waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, millisUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) return Wait::Ready;
    return r == 0 ? Wait::TimedOut : Wait::Failed;
  }
}

bool waitReady(int fd, short events, Clock::time_point deadline) {
  return waitFor(fd, events, deadline) == Wait::Ready;
}

// The pool of request workers with a bounded line of waiting connections:
// the accepting thread waits in enqueue() while the line is full. Throws
// std::system_error, with no worker left running, when a worker cannot start.
class BoundedTaskQueue final : public httplib::TaskQueue {
 public:
  BoundedTaskQueue(std::size_t workers, std::size_t waiting) : maxWaiting_(waiting) {
    try {
      for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      shutdown();
      throw;
    }
  }
  ~BoundedTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return jobs_.size() < maxWaiting_ || shutdown_; });
    jobs_.push_back(std::move(fn));
    lock.unlock();
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    common::NameThisThread(common::kStatusWorkerThread);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        if (jobs_.empty()) return;  // shut down, nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  const std::size_t maxWaiting_;
  std::mutex mu_;
  std::condition_variable ready_;  // a job waits, or shut down
  std::condition_variable room_;   // the line has room
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (r != 0 || ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, serv,
                              sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

// One connection's socket as the HTTP library reads and writes it, with the
// request's limits: kMaxRequestBytes in all, read before a deadline of
// kRequestReadTime, and no write stalled longer than kWriteStall.
class ConnectionStream final : public httplib::Stream {
 public:
  enum class Limit { None, TooLarge, TooSlow };

  explicit ConnectionStream(int fd) : fd_(fd), readDeadline_(Clock::now() + kRequestReadTime) {}

  using httplib::Stream::write;

  bool is_readable() const override { return pos_ < len_ || waitReady(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, Clock::now() + kWriteStall); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (received_ >= kMaxRequestBytes) {
        limit_ = Limit::TooLarge;
        cutShort_ = true;
        return -1;
      }
      if (const Wait w = waitFor(fd_, POLLIN, readDeadline_); w != Wait::Ready) {
        if (w == Wait::TimedOut) limit_ = Limit::TooSlow;
        cutShort_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(fd_, buf_, std::min(sizeof buf_, kMaxRequestBytes - received_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        cutShort_ = true;
        return n;
      }
      received_ += static_cast<std::size_t>(n);
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  // Sends what the socket takes now, waiting at most kWriteStall for room:
  // a blocking send() of the whole page could wait on a client that reads
  // nothing for as long as it stays connected.
  ssize_t write(const char* ptr, size_t size) override {
    const auto deadline = Clock::now() + kWriteStall;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN || !waitReady(fd_, POLLOUT, deadline)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  Limit limit() const { return limit_; }
  // Whether a read came back without bytes (a limit, the client's end, an
  // error): what the library parsed is then only the start of a request.
  bool cutShort() const { return cutShort_; }

 private:
  const int fd_;
  const Clock::time_point readDeadline_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0, received_ = 0;
  Limit limit_ = Limit::None;
  bool cutShort_ = false;
};

// The stream of the request this worker answers, for the error handler.
thread_local const ConnectionStream* currentStream = nullptr;

// Closes after the answer without resetting it: stops sending, then reads
// and drops what the client still sends (an unread body) until it closes,
// for at most kLingerTime and kMaxRequestBytes.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  char scratch[4096];
  std::size_t dropped = 0;
  while (dropped < kMaxRequestBytes && waitReady(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool isToken(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// The HTTP library's request handling, on connections accepted here, with
// one request per connection on the limits of ConnectionStream.
class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(std::function<void(httplib::Response&)> answer) : answer_(std::move(answer)) {
    // Every request that parses gets the page, whatever its method and path;
    // its body is not read (lingeringClose drops it).
    set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      answer_(res);
      return HandlerResponse::Handled;
    });
    set_error_handler(HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) { return onError(req, res); }));
  }

  // Answers the one request on the accepted connection `sock` and closes it.
  void AnswerConnection(int sock) {
    {
      ConnectionStream stream(sock);
      currentStream = &stream;
      bool closed = false;
      process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
      currentStream = nullptr;
    }
    lingeringClose(sock);
  }

 private:
  HandlerResponse onError(const httplib::Request& req, httplib::Response& res) {
    const auto limit = currentStream ? currentStream->limit() : ConnectionStream::Limit::None;
    if (limit == ConnectionStream::Limit::TooLarge) {
      res.status = 431;
      res.set_content("the request is longer than " + std::to_string(kMaxRequestBytes) + " bytes\n",
                      kPlainText);
      return HandlerResponse::Handled;
    }
    if (limit == ConnectionStream::Limit::TooSlow) {
      res.status = 408;
      res.set_content(
          "the request did not arrive within " + std::to_string(kRequestReadTime.count()) + " s\n",
          kPlainText);
      return HandlerResponse::Handled;
    }
    // A well-formed request line whose method the library does not know
    // still asks for the page; a request whose reading was cut short (the
    // client's end, a read error) does not: its headers never finished.
    const bool cutShort = currentStream && currentStream->cutShort();
    if (res.status == 400 && !cutShort && isToken(req.method) && !req.target.empty() &&
        (req.version == "HTTP/1.1" || req.version == "HTTP/1.0")) {
      answer_(res);
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }

  std::function<void(httplib::Response&)> answer_;
};

struct ListenAddress {
  std::string host;  // without brackets; empty: every address
  std::string port;
};

common::Result<ListenAddress> splitListenAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return common::Fail("missing port in address");
  ListenAddress a{address.substr(0, colon), address.substr(colon + 1)};
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  } else if (a.host.find(':') != std::string::npos) {
    return common::Fail("too many colons in address");
  }
  const bool digits =
      !a.port.empty() && a.port.size() <= 5 &&
      std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(a.port) > 65535) return common::Fail("invalid port \"" + a.port + "\"");
  return a;
}

std::string errnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A listening socket on `address`. SO_REUSEADDR lets a restarted daemon bind
// while its old connections linger; there is no SO_REUSEPORT, so a second
// process can never share the port.
common::Result<int> openListener(const std::string& address) {
  const auto fail = [&](const std::string& why) {
    return common::Fail("listen tcp " + address + ": " + why);
  };
  auto parts = splitListenAddress(address);
  if (!parts) return fail(parts.error().text());

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // Every address: IPv6 and IPv4 on one socket, or IPv4 alone on a host
  // without IPv6.
  std::vector<std::string> hosts;
  if (parts->host.empty()) {
    hosts = {"::", "0.0.0.0"};
    hints.ai_flags |= AI_NUMERICHOST;
  } else {
    hosts = {parts->host};
  }
  std::string lastError;
  for (const auto& host : hosts) {
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), parts->port.c_str(), &hints, &found); rc != 0) {
      lastError = "lookup " + host + ": " + ::gai_strerror(rc);
      continue;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    const int fd =
        ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd < 0) {
      lastError = errnoText("socket", errno);
      if (errno == EAFNOSUPPORT) continue;
      break;
    }
    const int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (found->ai_family == AF_INET6 && parts->host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
      lastError = errnoText("bind", errno);
      ::close(fd);
      break;
    }
    if (::listen(fd, kListenBacklog) != 0) {
      lastError = errnoText("listen", errno);
      ::close(fd);
      break;
    }
    return fd;
  }
  return fail(lastError);
}

int boundPort(int fd) {
  std::string ip;
  int port = 0;
  addressOf(fd, false, ip, port);
  return port;
}

// Whether an error of accept() passes: a shortage of descriptors or kernel
// memory, which the end of other connections relieves; a signal; or the
// failure of the one connection being taken: gone before it was accepted, or
// refused by a firewall rule, or a network error of its own, which Linux
// reports through accept() (accept(2) asks for these to be retried).
bool acceptErrorPasses(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// A pause that starts at `first` and doubles with each use, up to `most`,
// until Reset().
class GrowingPause {
 public:
  GrowingPause(std::chrono::milliseconds first, std::chrono::milliseconds most)
      : first_(first), most_(most), next_(first) {}
  std::chrono::milliseconds Next() {
    const auto pause = next_;
    next_ = std::min(next_ * 2, most_);
    return pause;
  }
  void Reset() { next_ = first_; }

 private:
  const std::chrono::milliseconds first_, most_;
  std::chrono::milliseconds next_;
};

}  // namespace

class StatusServer::Impl {
 public:
  explicit Impl(ServerOptions options)
      : options_(std::move(options)), http_([this](httplib::Response& res) { answer(res); }) {}
  ~Impl() {
    if (fd_ >= 0) ::close(fd_);
  }

  common::Result<int> Listen(const std::string& address) {
    auto fd = openListener(address);
    if (!fd) return common::Fail(fd.error());
    fd_ = *fd;
    address_ = address;
    return boundPort(fd_);
  }

  common::Status Serve() {
    common::NameThisThread(common::kStatusPageThread);
    if (fd_ < 0) return common::Fail("serve: not listening");
    if (stopRequested_) return common::Ok();
    try {
      BoundedTaskQueue workers(kServerWorkers, kServerWaiting);
      const common::Status accepted = acceptUntilStopped(workers);
      workers.shutdown();  // the running requests are answered
      return accepted;
    } catch (const std::exception& e) {
      return common::Fail(std::string("serve: ") + e.what());
    }
  }

  // Wakes the accepting thread: in accept(), through the shutdown of the
  // listening socket (accept() then fails with EINVAL), or in a pause.
  void Stop() {
    {
      std::lock_guard lock(pauseMu_);
      stopRequested_ = true;
    }
    pauseEnded_.notify_all();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  common::Status acceptUntilStopped(BoundedTaskQueue& workers) {
    GrowingPause pause(kAcceptPauseFirst, kAcceptPauseMost);
    int failures = 0;
    int lastError = 0;
    while (!stopRequested_) {
      // Waits for the next client as long as there is none: Stop() wakes it.
      const int sock =
          options_.accept ? options_.accept(fd_) : ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock >= 0) {
        if (failures > 0) {
          common::log::Write("Status server on " + address_ + ": accepting again after " +
                             std::to_string(failures) + " failed attempts\n");
        }
        failures = 0;
        lastError = 0;
        pause.Reset();
        try {
          workers.enqueue([this, sock] { http_.AnswerConnection(sock); });
        } catch (...) {
          ::close(sock);
          throw;
        }
        continue;
      }
      const int error = errno;
      if (stopRequested_) break;
      if (!acceptErrorPasses(error)) return common::Fail(errnoText("accept", error));
      const auto wait = pause.Next();
      // Composed without the formatting library: under UBSan its buffer is
      // checked through a pipe, which a process out of descriptors cannot
      // make, and the check then fails.
      if (failures == 0 || error != lastError) {
        common::log::Write("Status server on " + address_ + ": " + errnoText("accept", error) +
                           "; retrying in " + std::to_string(wait.count()) + " ms\n");
      }
      ++failures;
      lastError = error;
      std::unique_lock lock(pauseMu_);
      pauseEnded_.wait_for(lock, wait, [&] { return stopRequested_.load(); });
    }
    return common::Ok();
  }

  void answer(httplib::Response& res) {
    const PageAnswer a =
        answerPage(options_.templateText, [&] { return collectPageData(options_.sources); });
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  }

  const ServerOptions options_;
  HttpServer http_;
  int fd_ = -1;
  std::string address_;
  std::atomic<bool> stopRequested_{false};
  std::mutex pauseMu_;
  std::condition_variable pauseEnded_;  // Stop() during a pause
};

StatusServer::StatusServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
StatusServer::~StatusServer() = default;

common::Result<int> StatusServer::Listen(const std::string& address) {
  return impl_->Listen(address);
}
common::Status StatusServer::Serve() {
  return impl_->Serve();
}
void StatusServer::Stop() {
  impl_->Stop();
}

std::string StatusAddress() {
  std::string address = common::env::Get("KAVLO_STATUS_ADDR").value_or("");
  return address.empty() ? kDefaultStatusAddr : address;
}

void ServeUntilStopped(StatusServer& server, const std::string& address,
                       const std::stop_token& stop) {
  const std::stop_callback stopServing(stop, [&] { server.Stop(); });
  std::mutex mu;
  std::condition_variable_any pause;
  for (common::Status served; !(served = server.Serve());) {
    common::log::Printf("Status server on %s: %s; serving again in %d s\n", address,
                        served.error().text(), static_cast<int>(kServeAgainPause.count()));
    std::unique_lock lock(mu);
    pause.wait_for(lock, stop, kServeAgainPause, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace stats
