// Registration of a peripheral with the back end (over real HTTP against the
// fake back end) and in the configuration store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "kavlo/config.h"
#include "kavlo/fixture.h"
#include "peripheral/registration.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"

namespace peripheral {
namespace {

using testing_support::Answer;
using testing_support::FakeBackend;

Peripheral Printer() {
  Peripheral p;
  p.KavloUid = "k7";
  p.VendorId = "04b8";
  p.ProductId = "0202";
  p.Type = "RECEIPT_PRINTER";
  p.Name = "Front printer";
  p.Supported = true;
  return p;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = backend_.Start();
    ASSERT_TRUE(st) << st.error().text();
    config_.KavloId = "k7";
    config_.Token = "tok-1";
    config_.CoreApiUrl = backend_.BaseUrl() + "/core";
    auto client = NewAPIClient(config_.CoreApiUrl, config_.Token);
    ASSERT_TRUE(client);
    client_ = *client;
  }
  FakeBackend backend_;
  kavlo::Config config_;
  std::shared_ptr<const apispec_v2::Client> client_;
};

TEST_F(RegistrationTest, RegisterDeviceSendsTheCreateRequest) {
  backend_.On("POST", "/core/kavlos/k7/peripherals",
              Answer::Json(201, R"({"kavloPeripheralUid":"k7-04b8-0202","status":"AVAILABLE"})"));
  Peripheral p = Printer();
  p.Name = "";  // the name is always sent
  auto created = RegisterDevice(p, config_);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->KavloPeripheralUid, "k7-04b8-0202");

  const auto sent = backend_.Requests("POST", "/core/kavlos/k7/peripherals");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json::parse(R"({
    "identifier":"k7-04b8-0202","name":"","peripheralUid":"k7-04b8-0202",
    "status":"AVAILABLE","type":"RECEIPT_PRINTER"})"));
}

TEST_F(RegistrationTest, RegisterDeviceCountsEveryDecodableAnswerAsCreated) {
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
  };
  const Case cases[] = {
      {"200 record", Answer::Json(200, R"({"kavloPeripheralUid":"x"})"), true},
      {"409 with a JSON error", Answer::Json(409, R"({"error":"ALREADY_EXISTS"})"), true},
      {"500 with a JSON body", Answer::Json(500, R"({})"), true},
      {"502 from a proxy, not JSON", Answer::Text(502, "text/html", "<html>bad gateway</html>"),
       false},
      {"member of the wrong type", Answer::Json(200, R"({"kavloPeripheralUid":7})"), false},
  };
  for (const auto& c : cases) {
    backend_.On("POST", "/core/kavlos/k7/peripherals", c.answer);
    auto created = RegisterDevice(Printer(), config_);
    EXPECT_EQ(created.has_value(), c.ok) << c.name;
  }
  backend_.Stop();
  auto down = RegisterDevice(Printer(), config_);
  EXPECT_FALSE(down) << "no back end";
}

TEST_F(RegistrationTest, AStatusUpdateSendsNameStatusAndType) {
  backend_.On("PUT", "/core/kavlos/k7/peripherals/k7-04b8-0202",
              Answer::Json(200, R"({"kavloPeripheralUid":"k7-04b8-0202"})"));
  const Peripheral p = Printer();
  ASSERT_TRUE(SendStatusUpdate(client_, p.WithStatus("AVAILABLE")).Taken());
  ASSERT_TRUE(SendStatusUpdate(client_, p.WithStatus("UNAVAILABLE")).Taken());
  StatusUpdate without = p.WithStatus("AVAILABLE");
  without.Status.reset();
  ASSERT_TRUE(SendStatusUpdate(client_, without).Taken());
  const auto sent = backend_.Requests("PUT", "/core/kavlos/k7/peripherals/k7-04b8-0202");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            nlohmann::json::parse(
                R"({"name":"Front printer","status":"AVAILABLE","type":"RECEIPT_PRINTER"})"));
  EXPECT_EQ(nlohmann::json::parse(sent[1].body)["status"], "UNAVAILABLE");
  EXPECT_FALSE(nlohmann::json::parse(sent[2].body).contains("status")) << "no status: left out";
}

TEST_F(RegistrationTest, SendStatusUpdateTellsWhatTheAnswerMeansAndLogsNothing) {
  using Kind = StatusUpdateOutcome::Kind;
  testing_support::LogCapture log;
  const std::string path = "/core/kavlos/k7/peripherals/k7-04b8-0202";
  struct Case {
    Answer answer;
    Kind kind;
  };
  const Case cases[] = {
      {Answer::Json(200, R"({"kavloPeripheralUid":"k7-04b8-0202"})"), Kind::Taken},
      {Answer::Text(204, "", ""), Kind::Taken},
      {Answer::Json(400, R"({"error":"BAD_REQUEST"})"), Kind::Refused},
      {Answer::Json(401, R"({"error":"UNAUTHORIZED"})"), Kind::Refused},
      {Answer::Json(403, R"({"error":"FORBIDDEN"})"), Kind::Refused},
      {Answer::Json(404, R"({"error":"NOT_FOUND"})"), Kind::Refused},
      {Answer::Json(408, R"({"error":"TIMEOUT"})"), Kind::Retry},
      {Answer::Json(429, R"({"error":"TOO_MANY_REQUESTS"})"), Kind::Retry},
      {Answer::Json(500, R"({"error":"INTERNAL"})"), Kind::Retry},
      {Answer::Text(503, "text/html", "<html>unavailable</html>"), Kind::Retry},
  };
  const StatusUpdate update = Printer().WithStatus("AVAILABLE");
  for (const Case& c : cases) {
    backend_.On("PUT", path, c.answer);
    const auto sent = SendStatusUpdate(client_, update);
    const std::string name = std::to_string(c.answer.status);
    EXPECT_EQ(sent.kind, c.kind) << name;
    EXPECT_EQ(sent.status, c.answer.status) << name;
    if (c.kind == Kind::Taken) {
      EXPECT_EQ(sent.reason, "") << name;
    } else {
      EXPECT_NE(sent.reason.find(name), std::string::npos) << sent.reason;
    }
  }
  // Every answer came to the same request.
  const auto requests = backend_.Requests("PUT", path);
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);

  backend_.Stop();  // a closed port: no answer at all
  const auto down = SendStatusUpdate(client_, update);
  EXPECT_EQ(down.kind, Kind::Retry);
  EXPECT_EQ(down.status, 0);
  EXPECT_NE(down.reason, "");

  EXPECT_EQ(log.Entries(), std::vector<std::string>{}) << "the caller says how it went";
}

TEST(RegistrationEntryTest, IsRegisteredWantsTheExactEntry) {
  const Peripheral p = Printer();
  struct Case {
    std::vector<std::string> list;
    bool want;
  };
  const Case cases[] = {
      {{"04b80202"}, true},   {{"1a867584", "04b80202"}, true}, {{}, false},
      {{"04B80202"}, false},  {{"04b8:0202"}, false},           {{"4b8202"}, false},
      {{" 04b80202"}, false}, {{"04b802020"}, false},
  };
  for (const auto& c : cases) {
    kavlo::Config config;
    config.Peripherals = c.list;
    EXPECT_EQ(IsRegistered(p, config), c.want) << ::testing::PrintToString(c.list);
  }
}

class AddToConfigTest : public kavlo::testing::WorkDirTest {};

// Two workers registering at once never lose an entry, and no enrolment
// value written meanwhile is overwritten.
TEST_F(AddToConfigTest, ConcurrentAppendsLoseNothing) {
  WriteFile(".env", "KAVLO_CORE_API_URL=http://127.0.0.1:1/\n");
  ASSERT_TRUE(kavlo::CreateConfig());
  ASSERT_TRUE(kavlo::LoadConfig());
  constexpr int kWorkers = 4, kEach = 10;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        Peripheral p;
        p.VendorId = fmt::format("{:04x}", w);
        p.ProductId = fmt::format("{:04x}", i);
        EXPECT_TRUE(AddPeripheralToConfig(p));
      }
    });
  }
  workers.emplace_back(
      [] { EXPECT_TRUE(kavlo::UpdateConfig([](kavlo::Config& c) { c.KavloId = "k7"; })); });
  for (auto& t : workers) t.join();

  auto loaded = kavlo::LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->KavloId, "k7");
  ASSERT_EQ(loaded->Peripherals.size(), static_cast<std::size_t>(kWorkers * kEach));
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const std::string entry = fmt::format("{:04x}{:04x}", w, i);
      EXPECT_EQ(std::count(loaded->Peripherals.begin(), loaded->Peripherals.end(), entry), 1)
          << entry;
    }
  }
}

TEST_F(AddToConfigTest, AnEntryAddedTwiceIsWrittenOnce) {
  WriteFile(".env", "KAVLO_CORE_API_URL=http://127.0.0.1:1/\n");
  ASSERT_TRUE(kavlo::CreateConfig());
  ASSERT_TRUE(kavlo::LoadConfig());
  const Peripheral p = Printer();
  ASSERT_TRUE(AddPeripheralToConfig(p));
  ASSERT_TRUE(AddPeripheralToConfig(p));
  EXPECT_NE(ReadFile("kavlo.conf").find("KAVLO_PERIPHERALS=04b80202\n"), std::string::npos)
      << ReadFile("kavlo.conf");
}

TEST_F(AddToConfigTest, AMissingConfigFileIsAnError) {
  WriteFile(".env", "KAVLO_CORE_API_URL=http://127.0.0.1:1/\n");
  ASSERT_TRUE(kavlo::CreateConfig());
  ASSERT_TRUE(kavlo::LoadConfig());
  std::filesystem::remove("kavlo.conf");
  EXPECT_FALSE(AddPeripheralToConfig(Printer()));
}

}  // namespace
}  // namespace peripheral
