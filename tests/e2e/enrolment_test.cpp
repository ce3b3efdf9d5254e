// Enrolment of the built daemon against the fake back end: a fresh box
// creates itself, polls while its code is pending, stores what the back end
// hands out and uses the token from then on.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/daemon.h"
#include "support/fake_backend.h"

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::Daemon;
using testing_support::DaemonOptions;
using testing_support::FakeBackend;
using testing_support::TempDir;

namespace {

constexpr auto kWait = 20s;
const std::string kPassInterval = "100";
// A broker address where nothing listens, with a password that must never be logged.
const std::string kUnreachableBroker = "amqp://box:pw-never-logged@127.0.0.1:1/%2f";

std::string EnrolledConfig(const std::string& connection) {
  return "KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=k7\n"
         "KAVLO_CONNECTION_STRING=" +
         connection + "\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=tok-1\n";
}

class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start().has_value());
    backend_.On("GET", "/core/api/health", Answer::Json(200, R"({"status":"OK"})"));
    dir_.Write(".env", "KAVLO_CORE_API_URL=" + backend_.BaseUrl() + "/core/api\n");
  }

  std::unique_ptr<Daemon> Run() {
    return std::make_unique<Daemon>(DaemonOptions{
        .args = {"-v"},
        .env = {{"KAVLO_CHECK_INTERVAL_MS", kPassInterval}, {"KAVLO_RETRY_DELAY_MS", "200"}},
        .workdir = dir_.path()});
  }

  // Waits until the health endpoint has been asked `n` more times: `n` more passes.
  void WaitPasses(std::size_t n) {
    const std::size_t start = backend_.Count("GET", "/core/api/health");
    ASSERT_TRUE(backend_.WaitForRequests("GET", "/core/api/health", start + n, kWait));
  }

  FakeBackend backend_;
  TempDir dir_;
};

}  // namespace

TEST_F(Enrolment, FreshBoxCreatesItselfPollsAndStoresItsCredentials) {
  backend_.On("POST", "/core/api/kavlos",
              Answer::Json(200, R"({"activationCode":"A1B2","deviceIdentifier":"dev-1",)"
                                R"("kavloUid":"k7","extra":1})"));
  const std::string token_path = "/core/api/kavlos/k7";
  backend_.Enqueue("POST", token_path, Answer::Json(400, R"({"error":"authorization_pending"})"));
  backend_.Enqueue("POST", token_path, Answer::Json(400, R"({"error":"authorization_pending"})"));
  backend_.Enqueue("POST", token_path, Answer::Json(400, R"({"error":"slow_down"})"));
  backend_.Enqueue("POST", token_path, Answer::Json(400, R"({"error":"expired_token"})"));
  backend_.On("POST", token_path,
              Answer::Json(200, R"({"connectionString":")" + kUnreachableBroker +
                                    R"(","kavloToken":"tok-1","kavloUid":"k7"})"));

  auto d = Run();
  ASSERT_TRUE(d->WaitFor("failed to connect to message queue: ", kWait)) << d->Output();
  WaitPasses(3);

  EXPECT_EQ(dir_.Read("kavlo.conf"), EnrolledConfig(kUnreachableBroker));
  EXPECT_EQ(backend_.Count("POST", "/core/api/kavlos"), 1u) << "the box is created once";
  // Four refusals, then the connection string and the token from the same endpoint.
  EXPECT_EQ(backend_.Count("POST", token_path), 6u);
  const std::string out = d->Output();
  EXPECT_EQ(d->Count(" authorization_pending\n"), 2) << out;
  EXPECT_EQ(d->Count(" slow_down\n"), 1) << out;
  EXPECT_EQ(out.find("expired_token"), std::string::npos) << "other refusals are not logged";
  EXPECT_EQ(out.find("pw-never-logged"), std::string::npos) << out;

  const auto create = backend_.Requests("POST", "/core/api/kavlos");
  EXPECT_EQ(create[0].body, "{}");
  EXPECT_EQ(create[0].Header("Content-Type"), "application/json");
  // Before the token arrives the header is "Bearer " and an empty token; a
  // receiver drops the space at the end of a field value.
  EXPECT_EQ(create[0].Header("Authorization"), "Bearer");
  for (const auto& poll : backend_.Requests("POST", token_path)) {
    EXPECT_EQ(poll.body, R"({"deviceIdentifier":"dev-1"})");
  }
  // Every request after the token was stored carries it.
  const auto health = backend_.Requests("GET", "/core/api/health");
  EXPECT_EQ(health.front().Header("Authorization"), "Bearer");
  EXPECT_EQ(health.back().Header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(health.back().HasHeader("Content-Type"));
}

TEST_F(Enrolment, CreateAnswerWithoutActivationCodeEndsEachPass) {
  backend_.On("POST", "/core/api/kavlos",
              Answer::Json(200, R"({"deviceIdentifier":"dev-1","kavloUid":"k7"})"));
  auto d = Run();
  ASSERT_TRUE(backend_.WaitForRequests("POST", "/core/api/kavlos", 3, kWait));
  EXPECT_GE(d->Count(" unable to fetch new auth token\n"), 2) << d->Output();
  EXPECT_EQ(dir_.Read("kavlo.conf").find("dev-1"), std::string::npos);
}

TEST_F(Enrolment, EnrolledBoxNeverPollsTheTokenEndpoint) {
  dir_.Write("kavlo.conf", EnrolledConfig(kUnreachableBroker));
  auto d = Run();
  WaitPasses(4);
  EXPECT_EQ(backend_.Count("POST", "/core/api/kavlos"), 0u);
  EXPECT_EQ(backend_.Count("POST", "/core/api/kavlos/k7"), 0u);
  for (const auto& r : backend_.Requests("GET", "/core/api/health")) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  }
  EXPECT_EQ(dir_.Read("kavlo.conf"), EnrolledConfig(kUnreachableBroker));
  // Each pass fails at the broker step and says so twice, without the password.
  EXPECT_GE(d->Count("failed to connect to message queue: "), 2);
  EXPECT_EQ(d->Output().find("pw-never-logged"), std::string::npos) << d->Output();
}

TEST_F(Enrolment, InterruptEndsTheDaemonWithStatusZero) {
  dir_.Write("kavlo.conf", EnrolledConfig(kUnreachableBroker));
  auto d = Run();
  WaitPasses(2);
  d->Signal(SIGINT);
  d->Signal(SIGINT);
  ASSERT_EQ(d->WaitExit(kWait), 0) << d->Output();
  EXPECT_EQ(d->Count(" Close uevent monitoring...\n"), 1) << d->Output();
}

TEST_F(Enrolment, OutputNobodyReadsDoesNotEndTheDaemon) {
  dir_.Write("kavlo.conf", EnrolledConfig(kUnreachableBroker));
  Daemon d({.args = {"-v"},
            .env = {{"KAVLO_CHECK_INTERVAL_MS", kPassInterval}},
            .workdir = dir_.path(),
            .closed_output = true});
  // Every pass logs, and every log write fails.
  WaitPasses(3);
  EXPECT_FALSE(d.WaitExit(0ms).has_value());
}

TEST(BackEndDown, FirstPassEndsWithStatus42) {
  struct Case {
    const char* name;
    Answer health;
  } cases[] = {
      {"503 with a JSON body", Answer::Json(503, R"({"status":"OK"})")},
      {"lower-case ok", Answer::Json(200, R"({"status":"ok"})")},
      {"not JSON", Answer::Text(200, "text/plain", "OK")},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    ASSERT_TRUE(backend.Start().has_value());
    backend.On("GET", "/health", c.health);
    TempDir dir;
    dir.Write(".env", "KAVLO_CORE_API_URL=" + backend.BaseUrl() + "\n");
    Daemon d({.args = {}, .env = {}, .workdir = dir.path()});
    ASSERT_EQ(d.WaitExit(kWait), 42) << c.name << "\n" << d.Output();
    EXPECT_EQ(d.Count(" unable to connect to Orvan Core\n"), 1) << c.name;
    EXPECT_EQ(backend.Requests().size(), 1u) << c.name << ": no enrolment step runs";
  }
}
