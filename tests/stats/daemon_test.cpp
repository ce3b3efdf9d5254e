// The status server inside the built daemon: it starts after the
// configuration is loaded, ends the daemon with status 1 when its port is
// taken, survives hostile clients and hostile values with the page intact,
// and its threads carry their names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/thread_name.h"
#include "http_probe.h"
#include "stats/server.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/fake_backend.h"

using namespace std::chrono_literals;
using stats_test::BodyOf;
using stats_test::Exchange;
using stats_test::StatusOf;
using testing_support::Answer;
using testing_support::Daemon;
using testing_support::DaemonOptions;
using testing_support::FakeBackend;
using testing_support::TempDir;

namespace {

using stats_test::kWait;

// How many of the threads of process `pid` carry each name.
std::map<std::string, int> ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.empty()) ++names[name];
  }
  return names;
}

class DaemonPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start().has_value());
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
    dir_.Write(".env", "KAVLO_CORE_API_URL=" + backend_.BaseUrl() + "\n");
    port_ = stats_test::FreePort();
    address_ = "127.0.0.1:" + std::to_string(port_);
  }

  std::unique_ptr<Daemon> Run() {
    return std::make_unique<Daemon>(
        DaemonOptions{.args = {"-v"},
                      .env = {{"KAVLO_STATUS_ADDR", address_}, {"KAVLO_CHECK_INTERVAL_MS", "300"}},
                      .workdir = dir_.path()});
  }

  // The daemon logs "Starting server on" just before its socket listens:
  // asks until the page comes.
  bool PageAnswers() {
    return testing_support::Eventually(
        [&] {
          return StatusOf(Exchange(port_, {"GET / HTTP/1.1\r\nHost: box\r\n\r\n"}, kWait)[0]) ==
                 200;
        },
        kWait);
  }

  FakeBackend backend_;
  TempDir dir_;
  int port_ = 0;
  std::string address_;
};

}  // namespace

TEST_F(DaemonPage, ATakenPortEndsTheDaemonWithStatusOne) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto d = Run();
  EXPECT_EQ(d->WaitExit(kWait), 1) << d->Output();
  const std::string out = d->Output();
  const auto starting = out.find(" Starting server on " + address_ + "\n");
  const auto failed = out.find(" listen tcp " + address_ + ": bind: Address already in use\n");
  EXPECT_NE(starting, std::string::npos) << out;
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_LT(starting, failed);
  EXPECT_LT(out.find("Running kavlo version"), starting) << "the server starts after the load";
  ::close(holder);
}

TEST_F(DaemonPage, HostileClientsAndValuesLeaveThePageIntactAndTheDaemonUp) {
  // An activation code with markup, quotes and control bytes, taken
  // literally; an identifier of which only the end may be shown.
  const std::string identifier = "5f0c2a9e-77d1-4c1b-9a3e-1d2f3b4ac0ff";
  dir_.Write("kavlo.conf", "KAVLO_IDENTIFIER=" + identifier +
                               "\nKAVLO_ACTIVATION_CODE='<i>A&B</i> \"q\" \x01\x1b[31m'\n"
                               "KAVLO_KAVLO_ID=k7\nKAVLO_CONNECTION_STRING=\nKAVLO_PERIPHERALS=\n"
                               "KAVLO_TOKEN=\n");
  auto d = Run();
  ASSERT_TRUE(d->WaitFor("Starting server on " + address_ + "\n", kWait)) << d->Output();
  ASSERT_TRUE(PageAnswers()) << d->Output();

  std::string manyHeaders;
  for (int i = 0; i < 20000; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\nHost: box\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: box\r\n" + manyHeaders + "\r\n",
      "BREW /pot HTTP/1.1\r\nHost: box\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: box\r\nContent-Length: 4000000\r\n\r\n" +
          std::string(4000000, 'b'),
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
      "GET / HTTP/1.1\r\nHost: box\r\nX-Slow: ",                        // never finished
  };
  for (int i = 0; i < 40; ++i) requests.push_back("GET /many HTTP/1.1\r\nHost: box\r\n\r\n");
  const auto answers = Exchange(port_, requests, 60s);
  EXPECT_EQ(StatusOf(answers[0]), 431);
  EXPECT_EQ(StatusOf(answers[1]), 431);
  EXPECT_EQ(StatusOf(answers[2]), 200);
  EXPECT_EQ(StatusOf(answers[3]), 200);
  EXPECT_EQ(answers[4], "") << "no request line ever came: closed at the read limit";
  EXPECT_EQ(StatusOf(answers[5]), 408);
  for (std::size_t i = 6; i < answers.size(); ++i) {
    ASSERT_EQ(StatusOf(answers[i]), 200) << answers[i].substr(0, 300);
    const std::string body = BodyOf(answers[i]);
    EXPECT_NE(body.find("<td>ActivationCode</td><td>&lt;i&gt;A&amp;B&lt;/i&gt; &quot;q&quot; "
                        "\uFFFD\uFFFD[31m</td>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<td>Identifier</td><td>\u2026c0ff</td>"), std::string::npos) << body;
    EXPECT_EQ(body.find(identifier), std::string::npos);
    EXPECT_TRUE(body.ends_with("</html>\n"));
  }
  EXPECT_FALSE(d->WaitExit(0ms).has_value()) << d->Output();
}

// `top -H` and /proc tell the page's threads apart from the daemon's others:
// the one that accepts and the pool of workers.
TEST_F(DaemonPage, ThePageThreadsCarryTheirNames) {
  auto d = Run();
  ASSERT_TRUE(d->WaitFor("Starting server on " + address_ + "\n", kWait)) << d->Output();
  ASSERT_TRUE(PageAnswers()) << d->Output();
  std::map<std::string, int> names;
  EXPECT_TRUE(testing_support::Eventually(
      [&] {
        names = ThreadNames(d->pid());
        return names[common::kStatusPageThread] == 1 &&
               names[common::kStatusWorkerThread] == static_cast<int>(stats::kServerWorkers);
      },
      kWait))
      << ::testing::PrintToString(names);
  EXPECT_FALSE(d->WaitExit(0ms).has_value()) << d->Output();
}
