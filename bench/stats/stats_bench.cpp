// Times the built daemon's status page with the three probed services
// reachable (listeners on 127.0.0.1:8140, 5671 and 6001), one request after
// the other, against the one-second CPU sample every page contains; then
// samples the daemon's memory and threads while N requests run at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http_probe.h"
#include "support/daemon.h"
#include "support/fake_backend.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A listener on 127.0.0.1:`port` that the kernel completes connections for.
int Listen(int port) {
  // A failed socket() gives -1, which bind() then refuses, so that case ends in the same message
  // and exit below.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a rerun bind the port while connections of the run before are still in
  // TIME_WAIT.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Nothing here calls accept(), so completed connections stay queued until the run ends; the
  // backlog of 128 must cover all the probes of a run.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d (taken?)\n", port);
    std::exit(1);
  }
  return fd;
}

// VmRSS and Threads of `pid` from /proc, in KiB and count.
std::pair<long, long> Usage(pid_t pid) {
  // When the process is gone the file does not open, the loop never runs and both values stay 0,
  // which cannot raise a peak.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, threads = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key;
    f >> key;
    // The key ends at the first blank, so it keeps its colon: "VmRSS:   5120 kB" gives the key
    // "VmRSS:" and 5120, and the unit stays unread.
    if (key == "VmRSS:") f >> rss;
    if (key == "Threads:") f >> threads;
  }
  return {rss, threads};
}

}  // namespace

int main(int argc, char** argv) {
  // At least one page is needed, since the statistics read the first, middle and last timing; atoi
  // turns text that is no number into 0.
  const int pages = argc > 1 ? std::atoi(argv[1]) : 10;
  const int concurrent = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<int> listeners = {Listen(8140), Listen(5671), Listen(6001)};

  testing_support::FakeBackend backend;
  if (!backend.Start()) return 1;
  backend.On("GET", "/health", testing_support::Answer::Json(200, R"({"status":"OK"})"));
  testing_support::TempDir dir;
  dir.Write(".env", "KAVLO_CORE_API_URL=" + backend.BaseUrl() + "\n");
  const int port = stats_test::FreePort();
  testing_support::Daemon d({.args = {"-v"},
                             .env = {{"KAVLO_STATUS_ADDR", "127.0.0.1:" + std::to_string(port)},
                                     {"KAVLO_PUPPET_HOST", "127.0.0.1"},
                                     {"KAVLO_RABBITMQ_HOST", "127.0.0.1"},
                                     {"KAVLO_NETS_HOST", "127.0.0.1"}},
                             .workdir = dir.path()});
  // Waiting for the log line keeps the daemon's start-up out of the first timing.
  if (!d.WaitFor("Starting server on", 30s)) return 1;
  const std::string get = "GET / HTTP/1.1\r\nHost: box\r\n\r\n";

  std::vector<double> ms;
  for (int i = 0; i < pages; ++i) {
    const auto start = Clock::now();
    const auto answer = stats_test::Exchange(port, {get}, 60s)[0];
    // The clock is read before the answer is checked, so the text search is not timed.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (stats_test::StatusOf(answer) != 200 || answer.find(">true</td>") == std::string::npos) {
      std::fprintf(stderr, "page %d: not a page with reachable endpoints:\n%s\n", i,
                   answer.c_str());
      return 1;
    }
  }
  // Sorted, ten timings give index 5 as the median, the upper of the middle two. A median of 1050
  // ms prints as +5.0%, from 1050 / 1000 - 1.
  std::sort(ms.begin(), ms.end());
  std::printf(
      "one page, %d in a row: min %.1f ms, median %.1f ms, max %.1f ms; median over the 1 s "
      "CPU sample: +%.1f%%\n",
      pages, ms.front(), ms[ms.size() / 2], ms.back(), (ms[ms.size() / 2] / 1000 - 1) * 100);

  // Idle is read after the pages in a row, so memory kept from serving them counts as idle, not as
  // growth.
  const auto [idleRss, idleThreads] = Usage(d.pid());
  long peakRss = idleRss, peakThreads = idleThreads;
  const auto start = Clock::now();
  // The peaks are the highest samples seen; a rise between two calls of the lambda is missed.
  const auto answers =
      stats_test::Exchange(port, std::vector<std::string>(concurrent, get), 120s, [&] {
        const auto [rss, threads] = Usage(d.pid());
        peakRss = std::max(peakRss, rss);
        peakThreads = std::max(peakThreads, threads);
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto ok = std::count_if(answers.begin(), answers.end(), [](const std::string& a) {
    return stats_test::StatusOf(a) == 200;
  });
  std::printf(
      "%d at once: %ld answered 200 in %.1f s; daemon RSS %ld KiB idle, %ld KiB at most "
      "(+%ld KiB); threads %ld idle, %ld at most\n",
      concurrent, static_cast<long>(ok), seconds, idleRss, peakRss, peakRss - idleRss, idleThreads,
      peakThreads);
  for (int fd : listeners) ::close(fd);
  // One request without a 200 is enough for exit status 1.
  return ok == concurrent ? 0 : 1;
}
