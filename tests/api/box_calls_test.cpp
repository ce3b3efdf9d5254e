// The box-level calls: what each answer of the back end means for the box.
#include "kavlo/core.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "support/fake_backend.h"

namespace kavlo {
namespace {

using testing_support::Answer;
using testing_support::FakeBackend;

// Gives each test a fake back end of its own, a client that talks to it with the token "t0k3n",
// and the configuration of one box. The fixture is built anew for each test, so a test may stop
// its back end without touching the others.
class BoxCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = backend_.Start();
    // A fatal failure here makes gtest skip the test body, so no test runs with a client that was
    // never set.
    ASSERT_TRUE(st) << st.error().text();
    auto c = api::NewClient(backend_.BaseUrl() + "/core", "t0k3n");
    ASSERT_TRUE(c);
    client_ = c->api;
    config_.KavloId = "k/1";
    config_.Identifier = "dev-1";
    config_.CoreApiUrl = backend_.BaseUrl() + "/core";
  }
  // The uid "k/1" has to arrive as one path segment, so its slash is expected escaped: "k/1"
  // becomes "k%2F1".
  static constexpr const char* kTokenPath = "/core/kavlos/k%2F1";
  FakeBackend backend_;
  std::shared_ptr<const apispec_v2::Client> client_;
  Config config_;
};

// Code, media type and body must all fit: a 503 that says OK fails, and so does a plain-text "OK"
// with a 200. A charset after the media type does no harm, while the case of "OK" counts.
TEST_F(BoxCallsTest, TheBackEndIsHealthyOnlyOnA200JSONAnswerWithStatusOK) {
  struct Case {
    const char* name;
    Answer answer;
    bool want;
  };
  const Case cases[] = {
      {"200 JSON OK", Answer::Json(200, R"({"status":"OK","version":"3.1"})"), true},
      {"200 JSON OK with charset",
       Answer::Text(200, "application/json; charset=utf-8", R"({"status":"OK"})"), true},
      {"503 JSON OK", Answer::Json(503, R"({"status":"OK"})"), false},
      {"200 JSON lower-case ok", Answer::Json(200, R"({"status":"ok"})"), false},
      {"200 JSON other status", Answer::Json(200, R"({"status":"DEGRADED"})"), false},
      {"200 JSON no status", Answer::Json(200, R"({})"), false},
      {"200 text/plain OK", Answer::Text(200, "text/plain", "OK"), false},
      {"200 JSON not decodable", Answer::Json(200, R"({"status":1})"), false},
      {"204", Answer::Text(204, "", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.On("GET", "/core/health", c.answer);
    EXPECT_EQ(ApiHealthCheck(client_), c.want);
  }
  // The health call carries the client's token too; the last request recorded stands for the rows
  // above.
  EXPECT_EQ(backend_.Requests().back().Header("Authorization"), "Bearer t0k3n");

  // Comes after the rows, which need the back end to answer. From here the check has to turn a
  // failed connection, and then a null client, into a plain false.
  backend_.Stop();
  EXPECT_FALSE(ApiHealthCheck(client_)) << "back end down";
  EXPECT_FALSE(ApiHealthCheck(nullptr));
}

// Both calls get the same answer and each judges only its own field. With an empty connection
// string and the token "tk", the first call fails while the second still succeeds. A 400 in JSON
// hands its code on as the connection call's error text, but the token call says "no token found"
// whatever the code is.
TEST_F(BoxCallsTest, TheTokenCallGivesTheConnectionStringAndTheTokenOrTheRightErrorText) {
  struct Case {
    const char* name;
    Answer answer;
    std::string connection;  // the value, or the error text when `connectionOk` is false
    bool connectionOk;
    std::string token;
    bool tokenOk;
  };
  const Case cases[] = {
      {"200 with both",
       Answer::Json(
           200,
           R"({"connectionString":"amqps://u:p@mq:5671/v","kavloToken":"tk","kavloUid":"k/1"})"),
       "amqps://u:p@mq:5671/v", true, "tk", true},
      {"200 with an empty connection string",
       Answer::Json(200, R"({"connectionString":"","kavloToken":"tk"})"),
       "no connection string found", false, "tk", true},
      {"200 without a token", Answer::Json(200, R"({"connectionString":"amqps://mq"})"),
       "amqps://mq", true, "no token found", false},
      {"400 pending", Answer::Json(400, R"({"error":"authorization_pending"})"),
       "authorization_pending", false, "no token found", false},
      {"400 slow down", Answer::Json(400, R"({"error":"slow_down"})"), "slow_down", false,
       "no token found", false},
      {"400 another code passes unchanged", Answer::Json(400, R"({"error":"expired_token"})"),
       "expired_token", false, "no token found", false},
      {"400 JSON without a code", Answer::Json(400, R"({})"), "no connection string found", false,
       "no token found", false},
      {"400 text/html", Answer::Text(400, "text/html", R"({"error":"authorization_pending"})"),
       "no connection string found", false, "no token found", false},
      {"200 text/plain", Answer::Text(200, "text/plain", R"({"kavloToken":"tk"})"),
       "no connection string found", false, "no token found", false},
      {"500 JSON", Answer::Json(500, R"({"connectionString":"amqps://mq","kavloToken":"tk"})"),
       "no connection string found", false, "no token found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.On("POST", kTokenPath, c.answer);
    auto cs = GetConnectionString(client_, config_);
    EXPECT_EQ(cs.has_value(), c.connectionOk);
    // One column holds either outcome: the row "400 pending" compares the error text
    // "authorization_pending", the row "200 with both" the connection string itself.
    EXPECT_EQ(cs ? *cs : cs.error().text(), c.connection);
    auto token = GetApiToken(client_, config_);
    EXPECT_EQ(token.has_value(), c.tokenOk);
    EXPECT_EQ(token ? *token : token.error().text(), c.token);
  }
  // Both ask about this box: its uid in the path, its identifier in the body.
  for (const auto& req : backend_.Requests()) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, kTokenPath);
    EXPECT_EQ(req.body, R"({"deviceIdentifier":"dev-1"})");
  }
}

// Covers the two failures that are not an answer of the back end about the box: a body that cannot
// be decoded, and no connection at all.
TEST_F(BoxCallsTest, FailuresToSendOrDecodeComeBackAsTheirOwnErrors) {
  backend_.On("POST", kTokenPath, Answer::Json(200, "not json"));
  auto undecodable = GetConnectionString(client_, config_);
  ASSERT_FALSE(undecodable);
  // An unreadable answer must stay distinct from a readable one that lacks the field; the error
  // names the type that failed to decode instead.
  EXPECT_NE(undecodable.error().text(), "no connection string found");
  EXPECT_NE(undecodable.error().text().find("KavloTokenResponse"), std::string::npos);
  auto undecodableToken = GetApiToken(client_, config_);
  ASSERT_FALSE(undecodableToken);
  // The same bad body has to give the same error from both calls, whichever field the caller was
  // after.
  EXPECT_EQ(undecodableToken.error(), undecodable.error());

  backend_.Stop();
  // Both calls return the same type, so one braced list holds them; both are made before the first
  // result is checked.
  for (auto result : {GetConnectionString(client_, config_), GetApiToken(client_, config_)}) {
    ASSERT_FALSE(result);
    // Only the start is compared, the method and the full escaped address, because the network's
    // own reason follows it and varies.
    EXPECT_TRUE(
        result.error().text().starts_with("Post \"" + backend_.BaseUrl() + kTokenPath + "\": "))
        << result.error().text();
  }
  auto created = CreateKavloInCore(client_);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().text().starts_with("Post \"")) << created.error().text();
}

// The call has three outcomes: an error when a 200 JSON body does not decode, an empty optional
// when the answer is of another code or media type, and the record otherwise. So a 201 with a
// perfect body is neither an error nor a record.
TEST_F(BoxCallsTest, CreatingTheBoxGivesItsRecordOnlyOnA200JSONAnswer) {
  struct Case {
    const char* name;
    Answer answer;
    // `error` and `record` are never both true; both false means the call went through but gave no
    // record.
    bool error;
    bool record;
  };
  const std::string body =
      R"({"activationCode":"AB12CD","deviceIdentifier":"dev-9","kavloUid":"k-9"})";
  const Case cases[] = {
      {"200 JSON", Answer::Json(200, body), false, true},
      {"201 JSON", Answer::Json(201, body), false, false},
      {"200 text/plain", Answer::Text(200, "text/plain", body), false, false},
      {"500 JSON", Answer::Json(500, R"({"message":"down"})"), false, false},
      {"200 JSON with a number for a text", Answer::Json(200, R"({"activationCode":123456})"), true,
       false},
      {"200 JSON cut short", Answer::Json(200, R"({"activationCode":"AB)"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.On("POST", "/core/kavlos", c.answer);
    auto got = CreateKavloInCore(client_);
    // Fatal, since the lines below depend on which outcome it was; the error text is printed only
    // when there is one.
    ASSERT_EQ(!got, c.error) << (got ? "" : got.error().text());
    // An expected error ends the row here, as there is no optional to look into.
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.record);
    if (c.record) {
      // The first star opens the result, the second the optional inside it; the checks above make
      // both safe to open.
      EXPECT_EQ(**got,
                (apispec_v2::KavloAutoRegisterResponse{
                    .ActivationCode = "AB12CD", .DeviceIdentifier = "dev-9", .KavloUid = "k-9"}));
    }
  }
  for (const auto& req : backend_.Requests()) {
    // The box has no uid or identifier to send yet, so the body is an empty object, still sent as
    // JSON and with the token.
    EXPECT_EQ(req.body, "{}");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Authorization"), "Bearer t0k3n");
  }
}

}  // namespace
}  // namespace kavlo
