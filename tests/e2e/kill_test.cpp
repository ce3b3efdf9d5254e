// The built daemon killed with SIGKILL at random moments of its enrolment,
// and started again in the same working directory each time: "kavlo.conf"
// must always hold one whole state of the enrolment, a restart must go on
// from it, and no more than the one temporary file of a write cut short may
// lie beside it.
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/fake_backend.h"

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::Daemon;
using testing_support::DaemonOptions;
using testing_support::FakeBackend;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// A few hundred kills land in every step and inside the writes. A sanitizer
// build starts the daemon many times slower and looks for other faults (of
// memory, of threads) on the same paths: fewer kills do there.
constexpr int kKills = kSanitized ? 60 : 300;
// The loop stops early past this, whatever the build, on a loaded machine.
constexpr auto kLoopBudget = 30s;
// The first run, timed to learn when the enrolment happens, and the last,
// which completes it; generous for a loaded machine under a sanitizer.
constexpr auto kRunWait = 20s;
constexpr const char* kConnection = "amqp://box:pw@127.0.0.1:1/%2f";

// The file after each step: nothing stored; created; activated; token stored.
const std::vector<std::string> kStates = {
    "KAVLO_IDENTIFIER=\nKAVLO_ACTIVATION_CODE=\nKAVLO_KAVLO_ID=\n"
    "KAVLO_CONNECTION_STRING=\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=\n",
    "KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=k7\n"
    "KAVLO_CONNECTION_STRING=\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=\n",
    std::string("KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=k7\n"
                "KAVLO_CONNECTION_STRING=") +
        kConnection + "\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=\n",
    std::string("KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=k7\n"
                "KAVLO_CONNECTION_STRING=") +
        kConnection + "\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=tok-1\n",
};
constexpr int kNoFile = -1;
const int kEnrolled = static_cast<int>(kStates.size()) - 1;

class KillDuringEnrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start().has_value());
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
    backend_.On("POST", "/kavlos",
                Answer::Json(200, R"({"activationCode":"A1B2","deviceIdentifier":"dev-1",)"
                                  R"("kavloUid":"k7"})"));
    // Activated at once: one pass goes through every step.
    backend_.On("POST", "/kavlos/k7",
                Answer::Json(200, std::string(R"({"connectionString":")") + kConnection +
                                      R"(","kavloToken":"tok-1","kavloUid":"k7"})"));
    dir_.Write(".env", "KAVLO_CORE_API_URL=" + backend_.BaseUrl() + "\n");
  }

  std::unique_ptr<Daemon> Start() {
    return std::make_unique<Daemon>(DaemonOptions{
        .args = {"-v"}, .env = {{"KAVLO_CHECK_INTERVAL_MS", "50"}}, .workdir = dir_.path()});
  }

  // The step the file shows, kNoFile when there is none; fails the test
  // when it is no whole state.
  int State() const {
    if (!fs::exists(dir_.path() / "kavlo.conf")) return kNoFile;
    const std::string content = dir_.Read("kavlo.conf");
    const auto found = std::find(kStates.begin(), kStates.end(), content);
    EXPECT_NE(found, kStates.end()) << "not a whole state:\n" << content;
    return static_cast<int>(found - kStates.begin());
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".kavlo.conf.", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // Polls until the file shows `state`; polling keeps the measured times fine.
  bool WaitState(int state, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (fs::exists(dir_.path() / "kavlo.conf") && dir_.Read("kavlo.conf") == kStates[state]) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  FakeBackend backend_;
  TempDir dir_;
};

TEST_F(KillDuringEnrolment, TheFileIsWholeAfterEveryKillAndARestartGoesOn) {
  // A first run, not killed, shows how long the start-up takes (until the
  // first request, the health check) and the enrolment after it (until the
  // token is stored).
  using Micros = std::chrono::microseconds;
  Micros startup{}, enrolment{};
  {
    const auto start = Clock::now();
    auto d = Start();
    ASSERT_TRUE(backend_.WaitForRequests("GET", "/health", 1, kRunWait)) << d->Output();
    const auto begun = Clock::now();
    ASSERT_TRUE(WaitState(kEnrolled, kRunWait)) << d->Output();
    startup = std::chrono::duration_cast<Micros>(begun - start);
    enrolment = std::chrono::duration_cast<Micros>(Clock::now() - begun);
  }

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Most kills are timed from the health check, so that the start-up's own
  // pace (which varies most on a loaded machine) does not blur when they
  // fall; one in four falls in the start-up (leftovers, creating the file).
  std::bernoulli_distribution inStartup(0.25);
  std::uniform_int_distribution<long long> startupDelay(0, startup.count() * 12 / 10);
  std::uniform_int_distribution<long long> enrolmentDelay(0, enrolment.count() * 12 / 10);

  std::vector<int> seen(kStates.size(), 0);
  int state = kEnrolled;
  int kills = 0;
  const auto deadline = Clock::now() + kLoopBudget;
  for (; kills < kKills && Clock::now() < deadline; ++kills) {
    if (state == kEnrolled) {
      // Enrolled: start over, from no file (the start creates it) or an empty one.
      if (rng() % 2 == 0) {
        fs::remove(dir_.path() / "kavlo.conf");
      } else {
        dir_.Write("kavlo.conf", kStates[0]);
      }
      state = State();
    }
    const std::size_t checks = backend_.Count("GET", "/health");
    auto d = Start();
    if (inStartup(rng)) {
      std::this_thread::sleep_for(Micros(startupDelay(rng)));
    } else {
      ASSERT_TRUE(backend_.WaitForRequests("GET", "/health", checks + 1, kRunWait)) << d->Output();
      std::this_thread::sleep_for(Micros(enrolmentDelay(rng)));
    }
    d->Signal(SIGKILL);
    ASSERT_EQ(d->WaitExit(kRunWait), -SIGKILL) << d->Output();

    const int now = State();
    ASSERT_FALSE(HasFailure()) << "after kill " << kills;
    ASSERT_GE(now, state) << "a restart went back, after kill " << kills;
    ASSERT_LE(TempFiles().size(), 1u) << "after kill " << kills;
    state = now;
    if (state >= 0) ++seen[static_cast<std::size_t>(state)];
  }
  // The loop means little unless it met the steps between the first and the last.
  EXPECT_GT(seen[1] + seen[2], 0) << "kills: " << kills;

  // The last kill's state: a run from it completes the enrolment and takes
  // the leftover temporary file away.
  const std::size_t checks = backend_.Count("GET", "/health");
  auto d = Start();
  // A pass has begun: the start-up is over.
  ASSERT_TRUE(backend_.WaitForRequests("GET", "/health", checks + 1, kRunWait)) << d->Output();
  ASSERT_TRUE(WaitState(kEnrolled, kRunWait)) << d->Output();
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_EQ(fs::status(dir_.path() / "kavlo.conf").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  RecordProperty("kills", kills);
  RecordProperty("after kills: empty, created, activated, token",
                 fmt::format("{}", fmt::join(seen, ", ")));
}

}  // namespace
