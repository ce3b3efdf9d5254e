// Every operation of the REST client over real HTTP against the fake back end:
// what goes on the wire, and how answers are classified.
#include "apispec_v2/client.h"

#include <gtest/gtest.h>

#include "support/fake_backend.h"

namespace apispec_v2 {
namespace {

using testing_support::Answer;
using testing_support::FakeBackend;

// Each test owns a started back end and reaches it through client(), which may be called
// repeatedly: the clients are separate, but their requests are recorded in the same place.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = backend_.Start();
    ASSERT_TRUE(st) << st.error().text();
  }

  // prefix stands for a path in the configured server URL, and options go unchanged to NewClient.
  // The shared pointer keeps the client alive for as long as the caller holds it; a call chained
  // on the temporary keeps it until the full expression ends.
  std::shared_ptr<Client> client(const std::string& prefix = "",
                                 std::vector<ClientOption> options = {}) {
    auto c = NewClient(backend_.BaseUrl() + prefix, options);
    EXPECT_TRUE(c);
    return *c;
  }

  const common::Context ctx_ = common::Context::Background();
  FakeBackend backend_;
};

TEST_F(ClientTest, EachOperationSendsItsMethodAndPathBelowTheServerPath) {
  // One row pairs a server path with an operation and the request line it must give. The
  // operations are wrapped in functions of one type so that a single loop can run them all.
  struct Case {
    std::string prefix;
    std::function<common::Result<HttpResponse>(const Client&)> call;
    std::string method;
    std::string path;
  };
  // A local copy is needed because a lambda cannot capture the member ctx_ by value directly.
  auto ctx = ctx_;
  auto create = [ctx](const Client& c) { return c.PostKavlos(ctx, {}); };
  // This id holds a slash and a space on purpose. Both must be escaped, giving "a%2Fb%20c"; a bare
  // slash would split the id into two path segments and address another resource.
  auto token = [ctx](const Client& c) { return c.PostKavlosToken(ctx, "a/b c", {}); };
  auto add = [ctx](const Client& c) { return c.PostKavlosPeripherals(ctx, "k1", {}); };
  auto update = [ctx](const Client& c) {
    return c.PutKavlosPeripheralsDetails(ctx, "k1", "k1-0fe6-811e", {});
  };
  auto health = [ctx](const Client& c) { return c.GetHealth(ctx); };
  // The prefixes come with and without a closing slash. "/core/api" and "/core/api/" must both
  // lead to "/core/api/..." with neither a doubled slash nor a lost "api" segment.
  const Case cases[] = {
      {"", create, "POST", "/kavlos"},
      {"", token, "POST", "/kavlos/a%2Fb%20c"},
      {"", add, "POST", "/kavlos/k1/peripherals"},
      {"", update, "PUT", "/kavlos/k1/peripherals/k1-0fe6-811e"},
      {"", health, "GET", "/health"},
      {"/", health, "GET", "/health"},
      {"/core/api", token, "POST", "/core/api/kavlos/a%2Fb%20c"},
      {"/core/api", health, "GET", "/core/api/health"},
      {"/core/api/", create, "POST", "/core/api/kavlos"},
      {"/core/api/", update, "PUT", "/core/api/kavlos/k1/peripherals/k1-0fe6-811e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.method + " " + c.path);
    // The back end keeps recording across rows, so it is emptied before each call for the count of
    // one to hold.
    backend_.ClearRequests();
    auto rsp = c.call(*client(c.prefix));
    ASSERT_TRUE(rsp) << rsp.error().text();
    auto got = backend_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    // The target is compared in its raw form, still escaped, since a decoded path could not tell
    // "a%2Fb" from "a/b".
    EXPECT_EQ(got[0].target, c.path);
  }
}

TEST_F(ClientTest, BodiesAndHeadersAsSent) {
  // Each row gives a call and the exact bytes of its body, so member names, member order and
  // omitted members are all checked.
  struct Case {
    const char* name;
    std::function<common::Result<HttpResponse>(const Client&)> call;
    std::optional<std::string> body;  // none: no body and no Content-Type
  };
  auto ctx = ctx_;
  // Fields left unset are omitted from the JSON instead of being sent as empty strings: an empty
  // create body is "{}", and an update that sets only Type sends no identifier or status.
  const Case cases[] = {
      {"create", [ctx](const Client& c) { return c.PostKavlos(ctx, {}); }, "{}"},
      {"token",
       [ctx](const Client& c) {
         return c.PostKavlosToken(ctx, "k1", {.DeviceIdentifier = "dev-1"});
       },
       R"({"deviceIdentifier":"dev-1"})"},
      {"add peripheral",
       [ctx](const Client& c) {
         return c.PostKavlosPeripherals(
             ctx, "k1", {.Identifier = "0fe6811e", .Status = kAvailable, .Type = kCashDrawer});
       },
       R"({"identifier":"0fe6811e","status":"AVAILABLE","type":"CASH_DRAWER"})"},
      {"update with only a type",
       [ctx](const Client& c) {
         return c.PutKavlosPeripheralsDetails(ctx, "k1", "p1", {.Type = kCashDrawer});
       },
       R"({"type":"CASH_DRAWER"})"},
      {"health", [ctx](const Client& c) { return c.GetHealth(ctx); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearRequests();
    ASSERT_TRUE(c.call(*client()));
    auto got = backend_.Requests();
    ASSERT_EQ(got.size(), 1u);
    const auto& req = got[0];
    // A body and its Content-Type go together: either both are sent, the type exactly once, or
    // neither is.
    if (c.body) {
      EXPECT_EQ(req.body, *c.body);
      EXPECT_EQ(req.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
    } else {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.HasHeader("Content-Type"));
    }
    // Nothing of the HTTP library's own beyond what HTTP needs.
    for (const char* absent : {"Accept", "Expect", "Authorization", "User-Agent"}) {
      EXPECT_FALSE(req.HasHeader(absent)) << absent;
    }
  }
}

TEST_F(ClientTest, AnswersAreDecodedOnlyForTheirStatusWithAJSONContentType) {
  struct Case {
    const char* name;
    Answer answer;
    // At most one flag is true in a row. With both false the answer matches no record, which is
    // still a successful parse with Body and status filled.
    bool json200, json400;
    std::string error;  // the decoded "error" member when json400
  };
  // A record is decoded only when the status has one and the content type contains "json" in lower
  // case. So "application/problem+json" with 400 gives JSON400, while "application/JSON" with 200
  // gives nothing. 201 and 500 have no record here, and for that reason the broken "{{{" body is
  // never decoded and causes no error.
  const Case cases[] = {
      {"200 JSON", Answer::Json(200, R"({"kavloToken":"t","connectionString":"amqps://x"})"), true,
       false, ""},
      {"200 JSON with charset",
       Answer::Text(200, "application/json; charset=utf-8", R"({"kavloToken":"t"})"), true, false,
       ""},
      {"400 JSON slow_down", Answer::Json(400, R"({"error":"slow_down"})"), false, true,
       "slow_down"},
      {"400 problem+json", Answer::Text(400, "application/problem+json", R"({"error":"x"})"), false,
       true, "x"},
      {"400 text/html", Answer::Text(400, "text/html", "<h1>bad</h1>"), false, false, ""},
      {"200 text/plain", Answer::Text(200, "text/plain", "OK"), false, false, ""},
      {"200 without a content type", Answer::Text(200, "", R"({"kavloToken":"t"})"), false, false,
       ""},
      {"200 upper-case JSON is not json", Answer::Text(200, "application/JSON", "{}"), false, false,
       ""},
      {"201 JSON", Answer::Json(201, R"({"kavloToken":"t"})"), false, false, ""},
      {"500 JSON that would not decode", Answer::Json(500, "{{{"), false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets the answer for the same path again, so the latest one has to replace the
    // earlier.
    backend_.On("POST", "/kavlos/k1", c.answer);
    auto rsp = client()->PostKavlosToken(ctx_, "k1", {.DeviceIdentifier = "d"});
    ASSERT_TRUE(rsp) << rsp.error().text();
    // The parser takes over the response, so rsp must not be read after this line; the checks
    // below use the parsed value.
    auto parsed = ParsePostKavlosTokenResponse(std::move(*rsp));
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The raw body is kept whether or not a record was decoded.
    EXPECT_EQ(parsed->Body, c.answer.body);
    EXPECT_EQ(parsed->StatusCode(), c.answer.status);
    EXPECT_EQ(parsed->JSON200.has_value(), c.json200);
    EXPECT_EQ(parsed->JSON400.has_value(), c.json400);
    // The record may be read only where the row says it exists, as reading an empty optional is
    // undefined behaviour.
    if (c.json200) {
      EXPECT_EQ(parsed->JSON200->KavloToken, "t");
    }
    if (c.json400) {
      EXPECT_EQ(parsed->JSON400->Error, c.error);
    }
  }
}

TEST_F(ClientTest, AJSONAnswerThatDoesNotDecodeIsAnErrorAndNoRecord) {
  // These answers match a record by status and content type, so decoding is attempted and must
  // succeed. An empty body is not valid JSON, and a number or a boolean does not pass for a
  // string.
  const std::pair<int, std::string> cases[] = {
      {200, "this is not json"},
      {200, ""},
      {200, R"({"kavloToken":12345})"},
      {400, R"({"error":false})"},
  };
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(body);
    backend_.On("POST", "/kavlos/k1", Answer::Json(status, body));
    auto rsp = client()->PostKavlosToken(ctx_, "k1", {});
    // The request itself succeeds, since sending does not look at the body; the error arises only
    // in the parser.
    ASSERT_TRUE(rsp) << rsp.error().text();
    auto parsed = ParsePostKavlosTokenResponse(std::move(*rsp));
    // The whole result is an error, so a caller cannot mistake a half-filled record for a good
    // one.
    EXPECT_FALSE(parsed);
  }
}

TEST_F(ClientTest, EachParserClassifiesItsOwnStatuses) {
  // The same record type serves health answers of both statuses; only the member that holds it
  // differs.
  const std::string health = R"({"status":"DOWN","version":"1.2","environment":"prod"})";

  backend_.On("GET", "/health", Answer::Json(503, health));
  auto down = ParseGetHealthResponse(*client()->GetHealth(ctx_));
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->JSON200);
  ASSERT_TRUE(down->JSON503);
  EXPECT_EQ(down->JSON503->Status, "DOWN");
  EXPECT_EQ(down->JSON503->Version, "1.2");

  // Registering the path again changes the answer from 503 to 200, and the filled record has to
  // move from JSON503 to JSON200.
  backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
  auto up = ParseGetHealthResponse(*client()->GetHealth(ctx_));
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->JSON200);
  EXPECT_EQ(up->JSON200->Status, "OK");
  EXPECT_FALSE(up->JSON503);

  backend_.On(
      "POST", "/kavlos",
      Answer::Json(200, R"({"activationCode":"A1B2","deviceIdentifier":"d","kavloUid":"k"})"));
  auto created = ParsePostKavlosResponse(*client()->PostKavlos(ctx_, {}));
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->JSON200);
  // Comparing whole records also catches a value that was decoded into the wrong member.
  EXPECT_EQ(*created->JSON200,
            (KavloAutoRegisterResponse{
                .ActivationCode = "A1B2", .DeviceIdentifier = "d", .KavloUid = "k"}));

  // A 201 is a success in HTTP terms, but the parser matches the exact status 200, so the valid
  // JSON stays undecoded and only the status and body tell the caller what came back.
  backend_.On("POST", "/kavlos", Answer::Json(201, R"({"activationCode":"A1B2"})"));
  auto created201 = ParsePostKavlosResponse(*client()->PostKavlos(ctx_, {}));
  ASSERT_TRUE(created201);
  EXPECT_FALSE(created201->JSON200);
  EXPECT_EQ(created201->StatusCode(), 201);

  backend_.On("PUT", "/kavlos/k/peripherals/p", Answer::Json(404, R"({"message":"no such"})"));
  auto missing = ParsePutKavlosPeripheralsDetailsResponse(
      *client()->PutKavlosPeripheralsDetails(ctx_, "k", "p", {.Type = kCashDrawer}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->JSON200);
  EXPECT_EQ(missing->Body, R"({"message":"no such"})");
  // The lookup uses lower case to show that header names are matched without regard to case.
  EXPECT_EQ(missing->HTTPResponse.Header.Get("content-type"), "application/json");
}

TEST_F(ClientTest, EditorsRunClientFirstThenCallAndAnErrorStopsTheRequest) {
  std::vector<std::string> order;
  // Makes an editor that leaves its name in two places: in order, which shows when it ran, and in
  // the request header, which shows that its change was sent. The name is copied into the editor,
  // while order is held by reference and must outlive every client using it.
  auto tag = [&order](std::string name) -> RequestEditorFn {
    return [&order, name](const common::Context&, HttpRequest& req) {
      order.push_back(name);
      req.Header.Add("X-Editor", name);
      return common::Ok();
    };
  };
  auto c = client("", {WithRequestEditorFn(tag("client-1")), WithRequestEditorFn(tag("client-2"))});
  // Options only store the editors on the client; they run anew for each request.
  ASSERT_EQ(c->RequestEditors.size(), 2u);
  ASSERT_TRUE(c->GetHealth(ctx_, {tag("call-1"), tag("call-2")}));
  EXPECT_EQ(order, (std::vector<std::string>{"client-1", "client-2", "call-1", "call-2"}));
  ASSERT_EQ(backend_.Requests().size(), 1u);
  // Add keeps the earlier values, so all four names arrive, in the order in which the editors ran.
  EXPECT_EQ(backend_.Requests()[0].HeaderValues("X-Editor"),
            (std::vector<std::string>{"client-1", "client-2", "call-1", "call-2"}));

  // The editor sees the caller's context on the request it edits.
  auto callCtx = common::Context::WithTimeout(std::chrono::minutes(5));
  bool sawDeadline = false;
  // Records whether the deadline is visible both in the context argument and on the request, then
  // refuses the request. The five minutes are long enough not to run out during the test.
  RequestEditorFn stop = [&](const common::Context& ctx, HttpRequest& req) -> common::Status {
    sawDeadline = ctx.deadline().has_value() && req.Context.deadline() == ctx.deadline();
    return common::Fail("editor refused");
  };
  backend_.ClearRequests();
  // The refusing editor comes before "never", so neither that editor nor the sending may follow.
  // The two client editors still run first and add their names to order again, which is why only
  // "never" is counted below.
  auto rsp = c->PostKavlos(callCtx, {}, {stop, tag("never")});
  ASSERT_FALSE(rsp);
  EXPECT_EQ(rsp.error().text(), "editor refused");
  EXPECT_TRUE(sawDeadline);
  EXPECT_EQ(std::count(order.begin(), order.end(), "never"), 0);
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST(NewClient, ServerAlwaysEndsWithASlashAndNothingIsSentOrParsed) {
  // The server is handled as plain text: a slash is added unless one is there already. Even "not a
  // url" is accepted at this point, and a bad address shows up only when a call is made.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/core/api", "http://h/core/api/"},
      {"http://h/core/api/", "http://h/core/api/"},
      {"", "/"},
      {"not a url", "not a url/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto c = NewClient(in);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->Server, want);
    EXPECT_TRUE((*c)->Client) << "a default executor";
    EXPECT_TRUE((*c)->RequestEditors.empty());
  }

  bool later = false;
  // Options are applied in order and the first failure ends the construction, so the second option
  // must not run and its error text comes back as it is.
  auto failed =
      NewClient("http://h", {[](Client&) { return common::Status(common::Fail("bad option")); },
                             [&later](Client&) {
                               later = true;
                               return common::Ok();
                             }});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "bad option");
  EXPECT_FALSE(later);
}

TEST(NewClient, AnEmptyOrMalformedBaseURLFailsEveryCallWithoutSending) {
  // The back end is running so that a request sent by mistake would be recorded and fail the last
  // check.
  FakeBackend backend;
  ASSERT_TRUE(backend.Start());
  auto ctx = common::Context::Background();
  // The bases are an empty one, a real host and port without a scheme, and an IPv6 address without
  // its closing bracket. The second would reach the back end if a missing scheme were quietly
  // taken as http.
  for (std::string base :
       std::vector<std::string>{"", "127.0.0.1:" + std::to_string(backend.Port()), "http://[::1"}) {
    SCOPED_TRACE(base);
    auto c = NewClient(base);
    // Construction succeeds for all three, in line with the test above; the error belongs to the
    // calls.
    ASSERT_TRUE(c);
    EXPECT_FALSE((*c)->GetHealth(ctx));
    EXPECT_FALSE((*c)->PostKavlos(ctx, {}));
    EXPECT_FALSE((*c)->PostKavlosToken(ctx, "k", {}));
    EXPECT_FALSE((*c)->PostKavlosPeripherals(ctx, "k", {}));
    EXPECT_FALSE((*c)->PutKavlosPeripheralsDetails(ctx, "k", "p", {}));
  }
  EXPECT_TRUE(backend.Requests().empty());
}

}  // namespace
}  // namespace apispec_v2
