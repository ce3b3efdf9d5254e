#include "http_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace stats_test {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, which makes bind() pick an unused one; getsockname() then reads it back
  // and must run before close().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot bind a free port");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<int> NewSockets(std::size_t count) {
  std::vector<int> sockets;
  for (std::size_t i = 0; i < count; ++i) {
    // Non-blocking, so connect() returns at once and no single peer can stall the loop in
    // Converse().
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("cannot make a client socket");
    sockets.push_back(fd);
  }
  return sockets;
}

void ConnectAll(const std::vector<int>& sockets, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A socket that fails to connect fails its first send: its answer is "".
  for (const int fd : sockets) ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::vector<std::string> Converse(const std::vector<int>& sockets,
                                  const std::vector<std::string>& requests,
                                  std::chrono::milliseconds timeout,
                                  const std::function<void()>& tick) {
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    bool done = false;
  };
  std::vector<Conn> conns(requests.size());
  std::vector<std::string> answers(requests.size());
  // at() throws when there are fewer sockets than requests; extra sockets are just closed at the
  // end.
  for (std::size_t i = 0; i < conns.size(); ++i) conns[i].fd = sockets.at(i);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tick) tick();
    std::vector<pollfd> fds;
    // Maps a poll slot back to its connection, since finished ones are left out: with connection 1
    // of 0..2 done, which is {0, 2} and slot 1 means connection 2.
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].done) continue;
      const bool sending = conns[i].sent < requests[i].size();
      fds.push_back({conns[i].fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    // The 50 ms cap lets tick and the deadline have their turn even when no socket stirs.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Conn& c = conns[which[k]];
      const std::string& req = requests[which[k]];
      if (c.sent < req.size()) {
        const ssize_t n = ::send(c.fd, req.data() + c.sent, req.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        // Counting the request as fully sent moves the connection on to reading, so an answer that
        // arrived before the failure can still be collected.
        if (n < 0 && errno != EAGAIN) c.sent = req.size();  // the server stopped reading
        continue;
      }
      char buf[16384];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        answers[which[k]].append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        // Closed by the peer or failed: what has been appended so far stays the answer.
        c.done = true;
      }
    }
  }
  for (const int fd : sockets) ::close(fd);
  return answers;
}

std::vector<std::string> Exchange(int port, const std::vector<std::string>& requests,
                                  std::chrono::milliseconds timeout,
                                  const std::function<void()>& tick) {
  const std::vector<int> sockets = NewSockets(requests.size());
  ConnectAll(sockets, port);
  return Converse(sockets, requests, timeout, tick);
}

std::string ExchangeHalfClosed(int port, const std::string& request,
                               std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot make a client socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size()) &&
      ::shutdown(fd, SHUT_WR) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The time left is worked out anew on each turn, so a slow trickle of data cannot stretch
      // the total wait. It is checked before poll(), for which a negative timeout would mean
      // waiting forever.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

int StatusOf(const std::string& answer) {
  // The prefix takes 9 characters and the code the next 3, hence at least 12; an HTTP/1.0 answer
  // gives 0.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string BodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace stats_test
