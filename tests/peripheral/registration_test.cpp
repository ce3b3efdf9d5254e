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

// Drives registration, status updates and the configuration list with one sample printer. The HTTP
// tests give the fake back end an answer for a method and path, make the call and read back the
// recorded requests, so they check both what was sent and what the answer was taken to mean.
// RegisterDevice works from the configuration, while SendStatusUpdate uses the client that SetUp
// builds from the same address and token. The configuration tests use files in a fresh directory
// and call CreateConfig and LoadConfig before they add an entry.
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

// gtest builds a new fixture object for each test, so answers and request counts do not carry
// over. Members are destroyed in reverse order: client_ lets go of its client before the back end
// goes away.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = backend_.Start();
    ASSERT_TRUE(st) << st.error().text();
    config_.KavloId = "k7";
    config_.Token = "tok-1";
    // The back end is started before its address is read. The "/core" part shows that a path in
    // the configured address is kept: requests are expected under /core/kavlos/k7.
    config_.CoreApiUrl = backend_.BaseUrl() + "/core";
    auto client = NewAPIClient(config_.CoreApiUrl, config_.Token);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use client_ without
    // checking it.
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
  // ASSERT, because sent[0] below must exist.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-1");
  // Compared as parsed JSON, so member order and spacing do not matter but an extra or absent
  // member fails. The uid goes out twice, as identifier and as peripheralUid.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body), nlohmann::json::parse(R"({
    "identifier":"k7-04b8-0202","name":"","peripheralUid":"k7-04b8-0202",
    "status":"AVAILABLE","type":"RECEIPT_PRINTER"})"));
}

// The record the back end keeps for the printer, as it answers a create; a
// second create answers it with status 409 and an "error" member beside.
constexpr const char* kPrinterRecord =
    R"({"kavloPeripheralUid":"k7-04b8-0202","kavloUid":"k7","identifier":"k7-04b8-0202",)"
    R"("name":"Front printer","status":"AVAILABLE","type":"RECEIPT_PRINTER")";

// The record as JSON text, with `extra` members after the others.
std::string PrinterRecordJson(const std::string& extra = "") {
  // kPrinterRecord leaves its object open and the brace is added here, so `extra` must be empty or
  // begin with a comma.
  return std::string(kPrinterRecord) + extra + "}";
}

// Registered only when the back end created the peripheral or says it has it;
// any other answer keeps it unregistered with a text that says why.
TEST_F(RegistrationTest, RegisterDeviceRegistersOnlyWhatTheBackEndCreatedOrHas) {
  const std::string refused = "peripheral 04b8:0202 was not registered: the back end answered ";
  // Differs from the printer's own uid in the last digit only. A 409 counts as registered when its
  // record carries this peripheral's uid, so this one must not.
  const std::string otherRecord = R"({"kavloPeripheralUid":"k7-04b8-0203","kavloUid":"k7",)"
                                  R"("error":"PERIPHERAL_ALREADY_EXISTS"})";
  // The two text lists are read only for rows with ok false; the others end after the flag and
  // leave them empty.
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    std::vector<std::string> errorHas{};    // parts of the error text
    std::vector<std::string> errorLacks{};  // texts the error must not carry
  };
  const Case cases[] = {
      {"201 record", Answer::Json(201, PrinterRecordJson()), true},
      {"200 record", Answer::Json(200, PrinterRecordJson()), true},
      {"409 with this peripheral's record",
       Answer::Json(409, PrinterRecordJson(R"(,"error":"PERIPHERAL_ALREADY_EXISTS")")), true},
      {"409 with the record of another peripheral",
       Answer::Json(409, otherRecord),
       false,
       {refused + "status 409 (PERIPHERAL_ALREADY_EXISTS)"}},
      {"409 with an error only",
       Answer::Json(409, R"({"error":"ALREADY_EXISTS"})"),
       false,
       {refused + "status 409 (ALREADY_EXISTS)"}},
      {"409 with a record that does not decode",
       Answer::Json(409, R"({"kavloPeripheralUid":["k7-04b8-0202"],"error":"CONFLICT"})"),
       false,
       {refused + "status 409 (CONFLICT)"}},
      {"500 with an error",
       Answer::Json(500, R"({"error":"boom"})"),
       false,
       {refused + "status 500 (boom)"}},
      {"500 with this peripheral's record",
       Answer::Json(500, PrinterRecordJson(R"(,"error":"INTERNAL")")),
       false,
       {refused + "status 500 (INTERNAL)"}},
      {"400 with JSON",
       Answer::Json(400, R"({"error":"BAD_REQUEST","kavloPeripheralUid":""})"),
       false,
       {refused + "status 400 (BAD_REQUEST)"}},
      {"500 with an empty JSON object",
       Answer::Json(500, "{}"),
       false,
       {refused + "status 500"},
       {"()"}},
      {"502 from a proxy, not JSON",
       Answer::Text(502, "text/html", "<html>bad gateway</html>"),
       false,
       {refused + "status 502"},
       {"html"}},
      {"an error of the wrong type",
       Answer::Json(503, R"({"error":{"code":7}})"),
       false,
       {refused + "status 503"},
       {"code", "("}},
      {"an error that echoes the token",
       Answer::Json(401, R"({"error":"bad token tok-1"})"),
       false,
       {refused + "status 401"},
       {"tok-1"}},
      {"a long error with control bytes",
       Answer::Json(500, R"({"error":"line\none\u0007)" + std::string(200, 'x') + R"("})"),
       false,
       {refused + "status 500 (line?one?xxx", "x...)"},
       {"\n", std::string(65, 'x')}},
      {"204 without a body", Answer::Text(204, "", ""), false, {"decode"}},
      {"200 not JSON", Answer::Text(200, "text/html", "<html>ok</html>"), false, {"decode"}},
      {"200 member of the wrong type",
       Answer::Json(200, R"({"kavloPeripheralUid":7})"),
       false,
       {"decode", "kavloPeripheralUid"}},
  };
  for (const Case& c : cases) {
    backend_.On("POST", "/core/kavlos/k7/peripherals", c.answer);
    const auto created = RegisterDevice(Printer(), config_);
    const std::string got = created ? "registered" : created.error().text();
    EXPECT_EQ(created.has_value(), c.ok) << c.name << ": " << got;
    // The mismatch is already reported, and going on would read a value or an error that the
    // result does not hold.
    if (created.has_value() != c.ok) continue;
    if (c.ok) {
      EXPECT_EQ(created->KavloPeripheralUid, "k7-04b8-0202") << c.name;
      EXPECT_EQ(created->Type, "RECEIPT_PRINTER") << c.name;
      continue;
    }
    for (const auto& part : c.errorHas) {
      EXPECT_NE(got.find(part), std::string::npos) << c.name << ": " << got;
    }
    for (const auto& part : c.errorLacks) {
      EXPECT_EQ(got.find(part), std::string::npos) << c.name << ": " << got;
    }
  }
  // Counted over the whole table, so a hidden second attempt after, say, the 500 or 503 row would
  // show.
  EXPECT_EQ(backend_.Count("POST", "/core/kavlos/k7/peripherals"), std::size(cases))
      << "one request per registration";

  backend_.Stop();  // a closed port: no answer at all
  const auto down = RegisterDevice(Printer(), config_);
  ASSERT_FALSE(down) << "no back end";
  EXPECT_NE(down.error().text(), "");
  // With no answer to quote, the text comes from the failed connection; it must not carry the
  // token that the request was to send.
  EXPECT_EQ(down.error().text().find("tok-1"), std::string::npos) << down.error().text();
}

TEST_F(RegistrationTest, AStatusUpdateSendsNameStatusAndType) {
  backend_.On("PUT", "/core/kavlos/k7/peripherals/k7-04b8-0202",
              Answer::Json(200, R"({"kavloPeripheralUid":"k7-04b8-0202"})"));
  const Peripheral p = Printer();
  ASSERT_TRUE(SendStatusUpdate(client_, p.WithStatus("AVAILABLE")).Taken());
  ASSERT_TRUE(SendStatusUpdate(client_, p.WithStatus("UNAVAILABLE")).Taken());
  StatusUpdate without = p.WithStatus("AVAILABLE");
  // The member must be absent, not null: contains is true for a null member as well.
  without.Status.reset();
  ASSERT_TRUE(SendStatusUpdate(client_, without).Taken());
  const auto sent = backend_.Requests("PUT", "/core/kavlos/k7/peripherals/k7-04b8-0202");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-1");
  // Equality of the whole object also shows that the uid travels in the path alone and is not
  // repeated in the body.
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            nlohmann::json::parse(
                R"({"name":"Front printer","status":"AVAILABLE","type":"RECEIPT_PRINTER"})"));
  EXPECT_EQ(nlohmann::json::parse(sent[1].body)["status"], "UNAVAILABLE");
  EXPECT_FALSE(nlohmann::json::parse(sent[2].body).contains("status")) << "no status: left out";
}

TEST_F(RegistrationTest, SendStatusUpdateTellsWhatTheAnswerMeansAndLogsNothing) {
  using Kind = StatusUpdateOutcome::Kind;
  // Installed before the first call, so that the check at the end covers every outcome, the
  // unreachable back end included.
  testing_support::LogCapture log;
  const std::string path = "/core/kavlos/k7/peripherals/k7-04b8-0202";
  struct Case {
    Answer answer;
    Kind kind;
  };
  // A 204 without a body is Taken here, though RegisterDevice fails on it, because an update needs
  // no record back. The 4xx rows split: 408 and 429 mean Retry, as the 5xx rows do, and the others
  // Refused.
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
      // The reason has to name the status, for instance "503", since the caller has only this text
      // to log.
      EXPECT_NE(sent.reason.find(name), std::string::npos) << sent.reason;
    }
  }
  // Every answer came to the same request.
  const auto requests = backend_.Requests("PUT", path);
  // Retry is advice to the caller: SendStatusUpdate itself sends one request per call, whatever
  // the answer.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);

  backend_.Stop();  // a closed port: no answer at all
  const auto down = SendStatusUpdate(client_, update);
  EXPECT_EQ(down.kind, Kind::Retry);
  // Status 0 means that no HTTP answer came, which tells this Retry apart from one for a 429 or a
  // 503.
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
  // The whole entry must match: vendor id directly followed by product id, in the stored spelling.
  // Upper case, a colon, dropped leading zeros, a leading space and an extra digit each make it a
  // different entry, while its position in the list does not matter.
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
  // Gives 4 * 10 = 40 different entries, from "00000000" to "00030009".
  constexpr int kWorkers = 4, kEach = 10;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        Peripheral p;
        // Padded to four digits, so that the worker and the step stay apart once joined: worker 1,
        // step 2 gives "00010002".
        p.VendorId = fmt::format("{:04x}", w);
        p.ProductId = fmt::format("{:04x}", i);
        EXPECT_TRUE(AddPeripheralToConfig(p));
      }
    });
  }
  // Changes another field while the entries are being added. If either side wrote back a copy read
  // before the other's change, KavloId or an entry would be missing below.
  workers.emplace_back(
      [] { EXPECT_TRUE(kavlo::UpdateConfig([](kavlo::Config& c) { c.KavloId = "k7"; })); });
  for (auto& t : workers) t.join();

  auto loaded = kavlo::LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->KavloId, "k7");
  // The size and the counts work together: 40 entries in all, with each expected one found exactly
  // once, leaves room for neither a loss, a duplicate nor a stray.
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
  // Adding an entry that is already there counts as success, so a repeated registration needs no
  // check by its caller.
  ASSERT_TRUE(AddPeripheralToConfig(p));
  // The line end is part of the text looked for: a second copy after the first would stand between
  // the entry and the newline, and the search would fail.
  EXPECT_NE(ReadFile("kavlo.conf").find("KAVLO_PERIPHERALS=04b80202\n"), std::string::npos)
      << ReadFile("kavlo.conf");
}

TEST_F(AddToConfigTest, AMissingConfigFileIsAnError) {
  WriteFile(".env", "KAVLO_CORE_API_URL=http://127.0.0.1:1/\n");
  ASSERT_TRUE(kavlo::CreateConfig());
  ASSERT_TRUE(kavlo::LoadConfig());
  // Removed only after a successful load, so the failure shows that adding an entry needs the file
  // itself and does not make do with the values loaded before.
  std::filesystem::remove("kavlo.conf");
  EXPECT_FALSE(AddPeripheralToConfig(Printer()));
}

}  // namespace
}  // namespace peripheral
