// The facade: every request carries the bearer token, each method sends its
// request and hands back the parsed answer whatever its status.
#include "api/client.h"

#include <gtest/gtest.h>

#include "api/bearer_token.h"
#include "support/fake_backend.h"

namespace api {
namespace {

using testing_support::Answer;
using testing_support::FakeBackend;

// gtest builds a new fixture object for each test, so each one gets its own back end, and no
// recorded request or scripted answer carries over to the next test.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a back end
    // that did not start.
    auto st = backend_.Start();
    ASSERT_TRUE(st) << st.error().text();
  }
  // Builds the facade against the running back end; prefix is put between the back end's base URL
  // and the operation paths. ASSERT macros can't be used in a function that returns a value, hence
  // the EXPECT before the result is unwrapped.
  Client facade(const std::string& token, const std::string& prefix = "") {
    auto c = NewClient(backend_.BaseUrl() + prefix, token);
    EXPECT_TRUE(c) << c.error().text();
    return *c;
  }
  const common::Context ctx_ = common::Context::Background();
  FakeBackend backend_;
};

TEST(BearerTokenEditor, SetsExactlyOneAuthorizationFieldReplacingAnyEarlierOne) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::pair<std::string, std::string>> before;
    std::string want;
  };
  // before holds the fields already on the request when the editor runs. The last row starts with
  // two fields that differ only in letter case; both must be gone afterwards, leaving one value.
  const Case cases[] = {
      {"empty token: Bearer and one space", "", {}, "Bearer "},
      {"token", "t0k3n", {}, "Bearer t0k3n"},
      {"earlier field replaced", "t0k3n", {{"Authorization", "Basic dXNlcg=="}}, "Bearer t0k3n"},
      {"earlier field of another case replaced",
       "t0k3n",
       {{"authorization", "Basic a"}, {"AUTHORIZATION", "Basic b"}},
       "Bearer t0k3n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apispec_v2::HttpRequest req;
    for (const auto& [n, v] : c.before) req.Header.Add(n, v);
    // An unrelated field shows that the editor touches only Authorization and does not clear the
    // whole header.
    req.Header.Add("X-Other", "kept");
    ASSERT_TRUE(BearerTokenEditor(c.token)(common::Context::Background(), req));
    // Comparing the whole list checks the number of values as well as their text, so a leftover
    // "Basic b" beside the new value would fail.
    EXPECT_EQ(req.Header.Values("Authorization"), std::vector<std::string>{c.want});
    EXPECT_EQ(req.Header.Get("X-Other"), "kept");
  }
}

TEST_F(FacadeTest, EveryCallCarriesTheBearerToken) {
  for (std::string token : {"", "t0k3n"}) {
    SCOPED_TRACE("token '" + token + "'");
    // Both rounds share one back end. Without clearing, the second round would see eight requests
    // instead of four.
    backend_.ClearRequests();
    Client c = facade(token);
    // No answers are set up in this test: the calls only have to complete, as the check is on what
    // was sent.
    ASSERT_TRUE(c.Health(ctx_));
    ASSERT_TRUE(c.CreateKavlo(ctx_));
    ASSERT_TRUE(c.GetKavloTokenAndConnectionString(ctx_, "k1", "d1"));
    ASSERT_TRUE(c.UpdatePeripheral(ctx_, "k1", "p1", {.Type = "CASH_DRAWER"}));
    auto got = backend_.Requests();
    ASSERT_EQ(got.size(), 4u);
    for (const auto& req : got) {
      SCOPED_TRACE(req.method + " " + req.target);
      auto values = req.HeaderValues("Authorization");
      // The count is asserted first because the next check indexes values[0].
      ASSERT_EQ(values.size(), 1u);
      // The server reads header values without their trailing blanks, so
      // the empty token's "Bearer " arrives as "Bearer".
      EXPECT_EQ(values[0], token.empty() ? "Bearer" : "Bearer " + token);
    }
  }
}

TEST_F(FacadeTest, AnAuthorizationSetByAnEarlierEditorIsReplacedOnTheWire) {
  // The field is added in lower case, so the later editor has to match it without regard to case.
  auto setBasic = [](const common::Context&, apispec_v2::HttpRequest& req) {
    req.Header.Add("authorization", "Basic dXNlcjpwYXNz");
    return common::Ok();
  };
  // Editors run in list order. With the two swapped, the Basic field would be added after the
  // bearer token and both would go out.
  auto rest = apispec_v2::NewClient(backend_.BaseUrl(),
                                    {apispec_v2::WithRequestEditorFn(setBasic),
                                     apispec_v2::WithRequestEditorFn(BearerTokenEditor("t0k3n"))});
  ASSERT_TRUE(rest);
  ASSERT_TRUE((*rest)->GetHealth(ctx_));
  ASSERT_EQ(backend_.Requests().size(), 1u);
  EXPECT_EQ(backend_.Requests()[0].HeaderValues("Authorization"),
            std::vector<std::string>{"Bearer t0k3n"});
}

TEST_F(FacadeTest, EachMethodSendsItsRequestAndReturnsTheParsedAnswer) {
  backend_.On("GET", "/core/health", Answer::Json(503, R"({"status":"MAINTENANCE"})"));
  // The base URL given below ends in "/core/", so the answers are registered under paths with a
  // single slash after "core".
  backend_.On(
      "POST", "/core/kavlos",
      Answer::Json(200, R"({"activationCode":"AB12","deviceIdentifier":"d1","kavloUid":"k1"})"));
  // The uid "k 1" is sent as one escaped path segment, so the answer is registered for "k%201".
  backend_.On("POST", "/core/kavlos/k%201",
              Answer::Json(400, R"({"error":"authorization_pending"})"));
  backend_.On("PUT", "/core/kavlos/k1/peripherals/k1-0fe6-811e",
              Answer::Json(404, R"({"message":"unknown peripheral"})"));
  Client c = facade("t", "/core/");

  auto health = c.Health(ctx_);
  ASSERT_TRUE(health) << health.error().text();
  // The status picks the record: a 503 fills JSON503 and leaves JSON200 empty, while the call
  // itself still succeeds.
  EXPECT_FALSE(health->JSON200);
  ASSERT_TRUE(health->JSON503);
  EXPECT_EQ(health->JSON503->Status, "MAINTENANCE");

  auto created = c.CreateKavlo(ctx_);
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE(created->JSON200);
  EXPECT_EQ(created->JSON200->ActivationCode, "AB12");
  // CreateKavlo takes no data but still posts an empty JSON object. at(0) throws if nothing was
  // recorded for this path, which fails the test rather than reading past the end.
  EXPECT_EQ(backend_.Requests("POST", "/core/kavlos").at(0).body, "{}");

  auto token = c.GetKavloTokenAndConnectionString(ctx_, "k 1", "dev-1");
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_FALSE(token->JSON200);
  ASSERT_TRUE(token->JSON400);
  EXPECT_EQ(token->JSON400->Error, "authorization_pending");
  EXPECT_EQ(backend_.Requests("POST", "/core/kavlos/k%201").at(0).body,
            R"({"deviceIdentifier":"dev-1"})");

  auto updated = c.UpdatePeripheral(ctx_, "k1", "k1-0fe6-811e",
                                    {.Status = "UNAVAILABLE", .Type = "CASH_DRAWER"});
  ASSERT_TRUE(updated) << updated.error().text();
  // A 404 fills no JSON200, yet the status and the raw body stay readable, so a caller can still
  // report the message.
  EXPECT_FALSE(updated->JSON200);
  EXPECT_EQ(updated->StatusCode(), 404);
  EXPECT_EQ(updated->Body, R"({"message":"unknown peripheral"})");
  EXPECT_EQ(backend_.Requests("PUT", "/core/kavlos/k1/peripherals/k1-0fe6-811e").at(0).body,
            R"({"status":"UNAVAILABLE","type":"CASH_DRAWER"})");
}

TEST_F(FacadeTest, SendingAndDecodingErrorsComeBackUnchanged) {
  // The uid comes as the number 7 where the record holds a string, so decoding fails although the
  // status is 200.
  backend_.On("POST", "/kavlos", Answer::Json(200, R"({"kavloUid":7})"));
  auto decode = facade("t").CreateKavlo(ctx_);
  ASSERT_FALSE(decode);
  // The expected text is taken from DecodeJSON itself, so the test shows that the facade adds
  // nothing to the error without fixing its wording here.
  EXPECT_EQ(decode.error().text(),
            apispec_v2::DecodeJSON<apispec_v2::KavloAutoRegisterResponse>(R"({"kavloUid":7})")
                .error()
                .text());

  // The address is saved before the stop, so that the request goes to a port where the back end no
  // longer listens.
  const std::string base = backend_.BaseUrl();
  backend_.Stop();
  auto down = NewClient(base, "s3cr3t")->Health(ctx_);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("Get \"" + base + "/health\": "))
      << down.error().text();
  // Error texts tend to end up in logs, so the token must not appear in them.
  EXPECT_EQ(down.error().text().find("s3cr3t"), std::string::npos);

  EXPECT_FALSE(Client{}.Health(ctx_)) << "a facade without a REST client fails, it does not crash";
}

}  // namespace
}  // namespace api
