// The status server in this process, on fixture sources: every method and
// path gets the page; huge, trickled and silent requests, and floods of
// clients, are answered within their limits while the page stays served;
// accept errors, met for real (the process out of descriptors) or injected
// by the kernel, pause accepting and never end it or close the socket; the
// listening errors; a template that does not parse.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "accept_faults.h"
#include "common/env.h"
#include "http_probe.h"
#include "stats/page.h"
#include "stats/server.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using stats_test::BodyOf;
using stats_test::Exchange;
using stats_test::ExchangeHalfClosed;
using stats_test::StatusOf;
using testing_support::LogCapture;
using testing_support::TempDir;

namespace {

using stats_test::kWait;
const std::string kPageRequest = "GET / HTTP/1.1\r\nHost: box\r\n\r\n";

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* host : {"KAVLO_PUPPET_HOST", "KAVLO_RABBITMQ_HOST", "KAVLO_NETS_HOST",
                             "KAVLO_CONNECTION_STRING"}) {
      common::env::Unset(host);
    }
    const std::filesystem::path lsusb = dir_.path() / "lsusb";
    std::ofstream(lsusb) << "#!/bin/sh\nexec cat '" << STATS_FIXTURES << "/lsusb.txt'\n";
    std::filesystem::permissions(lsusb, std::filesystem::perms::owner_all);
    options_.sources.proc = std::filesystem::path(STATS_FIXTURES) / "pi/proc";
    options_.sources.sys = std::filesystem::path(STATS_FIXTURES) / "pi/sys";
    options_.sources.lsusb = lsusb.string();
    options_.sources.cpuSample = 0ms;
    options_.templateText = stats::kWebpageTemplate;
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Serves on a thread of its own, which runs `first` before it serves.
  void Start(const std::function<void()>& first = {}) {
    server_ = std::make_unique<stats::StatusServer>(options_);
    auto port = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().text();
    port_ = *port;
    ServeAgain(first);
  }

  // Serve() once more on the same listening socket, after it has returned.
  void ServeAgain(const std::function<void()>& first = {}) {
    if (thread_.joinable()) thread_.join();
    serveEnded_ = false;
    thread_ = std::thread([this, first] {
      if (first) first();
      served_ = server_->Serve();
      serveEnded_ = true;
    });
  }

  // The page for a plain GET, to show the server is still serving.
  void ExpectPageServed() {
    const auto answers = Exchange(port_, {"GET / HTTP/1.1\r\nHost: box\r\n\r\n"}, kWait);
    EXPECT_EQ(StatusOf(answers[0]), 200) << answers[0];
    EXPECT_NE(answers[0].find("<h1>Kavlo Stats</h1>"), std::string::npos);
  }

  // Whether Serve() still runs, or how it ended.
  std::string ServeState() const {
    if (!serveEnded_) return "Serve() still runs";
    return served_ ? "Serve() ended without an error" : "Serve() ended: " + served_.error().text();
  }

  TempDir dir_;
  stats::ServerOptions options_;
  std::unique_ptr<stats::StatusServer> server_;
  std::thread thread_;
  common::Status served_;  // read after thread_ is joined
  std::atomic<bool> serveEnded_{false};
  int port_ = 0;
};

// Every descriptor the process may still open taken, under a limit lowered
// to just above the highest one open now, until destroyed.
class DescriptorTableFull {
 public:
  DescriptorTableFull() {
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare < 0) throw std::runtime_error(errnoText("open /dev/null"));
    taken_.push_back(spare);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error(errnoText("getrlimit"));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      throw std::runtime_error(errnoText("setrlimit"));
    }
    for (int fd; (fd = ::fcntl(spare, F_DUPFD_CLOEXEC, 0)) >= 0;) taken_.push_back(fd);
    if (errno != EMFILE) throw std::runtime_error(errnoText("dup"));
  }
  ~DescriptorTableFull() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorTableFull(const DescriptorTableFull&) = delete;
  DescriptorTableFull& operator=(const DescriptorTableFull&) = delete;

 private:
  static std::string errnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
  }

  rlimit saved_{};
  std::vector<int> taken_;
};

// The server taking its connections through AcceptFaults.
class AcceptErrors : public Server {
 protected:
  void StartArmed() {
    options_.accept = faults_.Accept();
    Start();
  }

  stats_test::AcceptFaults faults_;  // outlives the server's thread
};

}  // namespace

TEST_F(Server, EveryMethodAndPathGetsThePage) {
  Start();
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nHost: box\r\n\r\n",
      "GET /anything/at/all?x=1&y=%3C HTTP/1.1\r\nHost: box\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: box\r\nContent-Length: 11\r\n\r\nhello=world",
      "PUT /x HTTP/1.0\r\n\r\n",
      "DELETE /x HTTP/1.1\r\nHost: box\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: box\r\n\r\n",
      "TRACE / HTTP/1.1\r\nHost: box\r\n\r\n",
      "CONNECT box:443 HTTP/1.1\r\nHost: box\r\n\r\n",
      "BREW /pot HTTP/1.1\r\nHost: box\r\n\r\n",
      "PROPFIND /dav HTTP/1.1\r\nHost: box\r\nContent-Length: 5\r\n\r\n<x/>\n",
      "GET /a%0Ab%00c HTTP/1.1\r\nHost: box\r\n\r\n",
  };
  const auto answers = Exchange(port_, requests, kWait);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(StatusOf(answers[i]), 200) << answers[i];
    EXPECT_NE(answers[i].find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    const std::string body = BodyOf(answers[i]);
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html>")) << body;
    EXPECT_NE(body.find("<p>Hostname: kavlo-shop-7</p>"), std::string::npos);
    EXPECT_NE(body.find("<td>04b8:0202</td><td>001</td><td>004</td>"), std::string::npos);
    EXPECT_TRUE(body.ends_with("</html>\n"));
  }
  const auto head = Exchange(port_, {"HEAD / HTTP/1.1\r\nHost: box\r\n\r\n"}, kWait)[0];
  EXPECT_EQ(StatusOf(head), 200) << head;
  EXPECT_EQ(BodyOf(head), "");
}

TEST_F(Server, MalformedAndOversizedRequestsAreRefusedAndTheServerGoesOn) {
  Start();
  const std::string bigHeader = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  std::string manyHeaders;
  for (int i = 0; i < 20000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  const std::vector<std::pair<std::string, int>> cases = {
      {"GET / HTTP/1.1\r\nHost: box\r\n" + bigHeader + "\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: box\r\n" + manyHeaders + "\r\n", 431},
      {"GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: box\r\n\r\n", 414},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / SPDY/3\r\n\r\n", 400},
      {"G<T / HTTP/1.1\r\n\r\n", 400},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.first);
  const auto answers = Exchange(port_, requests, kWait);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(StatusOf(answers[i]), cases[i].second) << cases[i].first.substr(0, 40);
    EXPECT_EQ(answers[i].find("Kavlo Stats"), std::string::npos);
  }
  // A client that stops sending in the middle of its headers: the request
  // is incomplete and never gets the page.
  const auto cut = ExchangeHalfClosed(port_, "GET / HTTP/1.1\r\nHost: box\r\nX-Cut: ", kWait);
  EXPECT_EQ(StatusOf(cut), 400) << cut.substr(0, 300);
  ExpectPageServed();
}

TEST_F(Server, SlowAndSilentClientsAreCutOffWhileOthersAreServed) {
  Start();
  // A client that trickles its headers and one that sends nothing, each on
  // a thread of its own, while plain requests are served meanwhile.
  std::atomic<bool> slowDone{false};
  std::string slowAnswer, silentAnswer;
  std::thread slow([&] {
    slowAnswer = Exchange(port_, {"GET / HTTP/1.1\r\nHost: box\r\nX-Slow: "}, 3s)[0];
    slowDone = true;
  });
  std::thread silent(
      [&] { silentAnswer = Exchange(port_, {""}, stats::kRequestReadTime + 5s)[0]; });
  const auto start = std::chrono::steady_clock::now();
  ExpectPageServed();
  EXPECT_LT(std::chrono::steady_clock::now() - start, stats::kRequestReadTime);
  slow.join();
  silent.join();
  EXPECT_EQ(slowAnswer, "") << "nothing is answered before the request is complete";
  EXPECT_EQ(silentAnswer, "") << "a client that asks nothing gets nothing";
  EXPECT_GE(std::chrono::steady_clock::now() - start, stats::kRequestReadTime);

  // A request that never ends is answered 408 at the limit.
  const auto trickled =
      Exchange(port_, {"GET / HTTP/1.1\r\nHost: box\r\nX-Slow: "}, stats::kRequestReadTime + 5s)[0];
  EXPECT_EQ(StatusOf(trickled), 408) << trickled;
  ExpectPageServed();
}

TEST_F(Server, AFloodOfClientsIsServedOnABoundedNumberOfThreads) {
  options_.sources.cpuSample = 200ms;  // requests overlap
  Start();
  ExpectPageServed();  // the pool is up
  const int before = testing_support::ThreadCount();
  int most = before;
  const std::vector<std::string> requests(80, "GET / HTTP/1.1\r\nHost: box\r\n\r\n");
  const auto answers = Exchange(port_, requests, 60s,
                                [&] { most = std::max(most, testing_support::ThreadCount()); });
  for (const auto& a : answers) {
    ASSERT_EQ(StatusOf(a), 200) << a.substr(0, 200);
    EXPECT_NE(a.find("</html>"), std::string::npos);
  }
  // The pool's workers exist already; requests add no thread.
  EXPECT_EQ(most, before);
}

// A flood of clients, a leak elsewhere in the daemon: once the process may
// open no more descriptors, accept() fails with EMFILE until some are free.
// Accepting pauses meanwhile, with one line in the log, the clients wait in
// the kernel's backlog, and they are all answered once descriptors are free.
TEST_F(Server, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree) {
  LogCapture log;
  Start();
  ExpectPageServed();
  constexpr std::size_t kClients = 6;  // fits the backlog of kListenBacklog
  const std::vector<int> clients = stats_test::NewSockets(kClients);
  const std::string failed =
      "Status server on 127.0.0.1:0: accept: Too many open files; retrying in ";
  {
    DescriptorTableFull full;
    // The clients say nothing yet: one the server takes before it runs out
    // waits for its request and holds its descriptor.
    stats_test::ConnectAll(clients, port_);
    ASSERT_TRUE(testing_support::Eventually([&] { return log.Count(failed) > 0; }, kWait))
        << log.All();
  }
  const auto answers =
      stats_test::Converse(clients, std::vector<std::string>(kClients, kPageRequest), kWait);
  for (const auto& answer : answers) {
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    EXPECT_NE(BodyOf(answer).find("<p>Hostname: kavlo-shop-7</p>"), std::string::npos);
  }
  EXPECT_GT(log.Count("Status server on 127.0.0.1:0: accepting again after "), 0) << log.All();
  ExpectPageServed();
  EXPECT_FALSE(serveEnded_) << ServeState();
}

// Errors a test cannot bring about for real on a shared machine, given to
// the server's accept() by the kernel: each pauses accepting for a while and
// the next client is answered; Serve() goes on all along.
TEST_F(AcceptErrors, PassingErrorsPauseAcceptingAndServingGoesOn) {
  LogCapture log;
  StartArmed();
  ExpectPageServed();
  constexpr int kFailuresInARow = 3;
  for (const int error :
       {ENFILE, EMFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EPROTO, EPERM, EHOSTUNREACH}) {
    const std::string reason = std::strerror(error);
    SCOPED_TRACE(reason);
    log.Clear();
    faults_.FailNext(error, kFailuresInARow);
    // Taken by the accept() that waits already; the next ones fail.
    ExpectPageServed();
    ASSERT_TRUE(faults_.WaitHandedOut(kWait))
        << "no accept() came for the failures: " << ServeState();
    ExpectPageServed();
    EXPECT_EQ(log.Count("Status server on 127.0.0.1:0: accept: " + reason + "; retrying in "), 1)
        << log.All();
    EXPECT_EQ(log.Count("Status server on 127.0.0.1:0: accepting again after " +
                        std::to_string(kFailuresInARow) + " failed attempts"),
              1)
        << log.All();
    ASSERT_FALSE(serveEnded_) << ServeState();
  }
}

// An error that says the listening socket itself is unusable ends Serve()
// with it, but the socket stays open: served again, it answers.
TEST_F(AcceptErrors, AnErrorThatDoesNotPassEndsServeAndLeavesTheSocketOpen) {
  faults_.FailNext(EINVAL, 1);
  StartArmed();
  thread_.join();
  ASSERT_FALSE(served_.has_value());
  EXPECT_EQ(served_.error().text(), "accept: Invalid argument");
  ServeAgain();
  ExpectPageServed();
  EXPECT_FALSE(serveEnded_) << ServeState();
}

TEST_F(Server, ATemplateThatDoesNotParseIsAnsweredWithItsError) {
  options_.templateText = "<p>{{Hostname</p>";
  Start();
  const auto answer = Exchange(port_, {"GET / HTTP/1.1\r\nHost: box\r\n\r\n"}, kWait)[0];
  EXPECT_EQ(StatusOf(answer), 500) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(BodyOf(answer).starts_with("template: webpage: ")) << answer;
}

TEST_F(Server, ListeningErrorsSayWhatFailed) {
  Start();
  const std::string taken = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string address, error;
  } cases[] = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"8080", "listen tcp 8080: missing port in address"},
      {"::1:8080", "listen tcp ::1:8080: too many colons in address"},
      {":99999", "listen tcp :99999: invalid port \"99999\""},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
  };
  for (const auto& c : cases) {
    stats::StatusServer other(options_);
    auto port = other.Listen(c.address);
    ASSERT_FALSE(port.has_value()) << c.address;
    EXPECT_EQ(port.error().text(), c.error);
  }
  // IPv6 loopback in brackets listens.
  stats::StatusServer v6(options_);
  EXPECT_TRUE(v6.Listen("[::1]:0").has_value());
}
