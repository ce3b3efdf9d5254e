// The built daemon's status page in a real browser: an enrolled box serving
// its queue on the private broker, with a hostile activation code, is loaded
// by headless Chromium (kept off the network), and the page a person sees is
// checked: the eight tables and their captions, the served queue, the
// activation code shown literally, the identifier by its end only. A
// screenshot is kept beside the test program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "http_probe.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/fake_backend.h"

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::Daemon;
using testing_support::DaemonOptions;
using testing_support::FakeBackend;
using testing_support::TempDir;

namespace {

using stats_test::kWait;
// Chromium's start, one page (over a second: the CPU sample) and its exit.
constexpr int kBrowserSeconds = 90;
const std::string kHostileActivationCode = R"(Shop & Co <b>"7"</b>)";
const std::string kIdentifier = "5f0c2a9e-77d1-4c1b-9a3e-1d2f3b4ac0ff";

// Runs headless Chromium on `url` with `action` (--dump-dom, --screenshot=...)
// and returns its standard output. Only the loopback address resolves, and
// its background services (updates, sync, metrics) are off.
std::string RunChromium(const std::string& url, const std::string& action,
                        const std::filesystem::path& profile) {
  const std::string command =
      "timeout " + std::to_string(kBrowserSeconds) +
      " chromium --headless --no-sandbox --disable-gpu --no-first-run --no-default-browser-check"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --disable-default-apps --disable-extensions --disable-breakpad"
      " --disable-domain-reliability --disable-client-side-phishing-detection"
      " --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' --proxy-server='direct://'"
      " --window-size=1280,2600 --user-data-dir='" +
      profile.string() + "' " + action + " '" + url + "' 2>/dev/null";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class BrowserPage : public testing_support::BrokerTest {};

}  // namespace

TEST_F(BrowserPage, APersonSeesTheTablesTheQueueAndTheActivationCodeLiterally) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0)
      << "chromium is missing: scripts/install-deps.sh installs it";
  FakeBackend backend;
  ASSERT_TRUE(backend.Start().has_value());
  backend.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
  TempDir dir, profile;
  const std::string kavloId = UniqueQueue("page");
  dir.Write(".env", "KAVLO_CORE_API_URL=" + backend.BaseUrl() + "\n");
  dir.Write("kavlo.conf", "KAVLO_IDENTIFIER=" + kIdentifier + "\nKAVLO_ACTIVATION_CODE='" +
                              kHostileActivationCode + "'\nKAVLO_KAVLO_ID=" + kavloId +
                              "\nKAVLO_CONNECTION_STRING=" + broker().amqp_url() +
                              "\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=tok-1\n");
  const int port = stats_test::FreePort();
  Daemon d(DaemonOptions{.args = {"-v"},
                         .env = {{"KAVLO_STATUS_ADDR", "127.0.0.1:" + std::to_string(port)},
                                 {"KAVLO_PUPPET_HOST", "127.0.0.1"},
                                 {"KAVLO_NETS_HOST", "::1"},
                                 {"KAVLO_CHECK_INTERVAL_MS", "300"}},
                         .workdir = dir.path()});
  ASSERT_TRUE(d.WaitFor("Open queue: " + kavloId + "-kavlo\n", kWait)) << d.Output();
  // The page is served on a thread of its own, which logs "Starting server
  // on" just before it listens, and the queue is listed just after its line:
  // ask until the page comes with the queue.
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        const std::string answer =
            stats_test::Exchange(port, {"GET / HTTP/1.1\r\nHost: box\r\n\r\n"}, kWait)[0];
        return stats_test::StatusOf(answer) == 200 &&
               stats_test::BodyOf(answer).find("<td>" + kavloId + "-kavlo</td>") !=
                   std::string::npos;
      },
      kWait))
      << d.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  const std::string dom = RunChromium(url, "--dump-dom", profile.path());
  ASSERT_NE(dom.find("<h1>Kavlo Stats</h1>"), std::string::npos) << dom << d.Output();
  // The eight tables in order, each with its caption and header row.
  std::vector<std::string> captions;
  const std::regex caption(
      "<caption>([^<]*)</caption>\\s*<thead><tr>(<th>[^<]*</th>)+</tr></thead>");
  for (std::sregex_iterator it(dom.begin(), dom.end(), caption), end; it != end; ++it) {
    captions.push_back((*it)[1]);
  }
  EXPECT_EQ(captions,
            (std::vector<std::string>{"System Stats", "Network", "Kavlo", "Available USB Devices",
                                      "Allowed Peripherals", "Printers", "RabbitMQ Queues",
                                      "Firewall Service Check"}));
  // The browser keeps the activation code as text: serialised again, its
  // characters come back escaped, and no <b> element was made of it.
  EXPECT_NE(dom.find("<td>ActivationCode</td><td>Shop &amp; Co &lt;b&gt;\"7\"&lt;/b&gt;</td>"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  EXPECT_NE(dom.find("<td>Identifier</td><td>\u2026c0ff</td>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find(kIdentifier), std::string::npos);
  EXPECT_NE(dom.find("<td>Id</td><td>" + kavloId + "</td>"), std::string::npos);
  EXPECT_NE(dom.find("<tr><td>" + kavloId + "-kavlo</td></tr>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>Puppet (127.0.0.1:8140)</td><td>false</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td>NETS ECR (::1:6001)</td><td>false</td>"), std::string::npos);
  EXPECT_NE(d.Output().find("Failed to connect to [::1]:6001: "), std::string::npos);

  const std::filesystem::path shot =
      std::filesystem::path(STATS_SCREENSHOT_DIR) / "status_page.png";
  std::filesystem::remove(shot);
  RunChromium(url, "--screenshot='" + shot.string() + "'", profile.path());
  std::ifstream png(shot, std::ios::binary);
  std::string signature(8, '\0');
  png.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << "no screenshot at " << shot;
  EXPECT_GT(std::filesystem::file_size(shot), 20000u);
  EXPECT_FALSE(d.WaitExit(0ms).has_value()) << d.Output();
}
