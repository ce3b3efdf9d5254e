// Request building as rules: path segments, resolution against the server
// URL, and which requests carry a body and a content type.
#include "apispec_v2/requests.h"

#include <gtest/gtest.h>

#include "apispec_v2/url.h"

namespace apispec_v2 {
namespace {

// Each byte outside letters, digits and - . _ ~ becomes a percent sign and two upper-case hex
// digits, so the slash in "a/b c" turns into %2F and cannot split the segment. The work goes by
// byte, not by character: C3 A6 gives %C3%A6, and the lone FF, which is not valid UTF-8, still
// gives %FF. A segment of ".." passes through unchanged.
TEST(EscapePathSegment, KeepsUnreservedAndEncodesEverythingElseInUpperCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b c", "a%2Fb%20c"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {"?#[]@!$&'()*+,;=:%", "%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%25"},
      {"..", ".."},
      {"\xc3\xa6\x01\x7f\xff", "%C3%A6%01%7F%FF"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(EscapePathSegment(in), want);
  }
}

TEST(RequestBuilders, ResolveTheOperationPathBelowTheServerPath) {
  struct Case {
    common::Result<HttpRequest> got;
    const char* method;
    const char* url;
  };
  const std::string server = "http://backend.example:8080/core/api/";
  // The server path ends in a slash, so "kavlos" lands below /core/api/ instead of replacing its
  // last segment. Ids come out escaped: "k/1" and "p?2" give k%2F1 and p%3F2, so an id can neither
  // add a path segment nor open a query.
  const Case cases[] = {
      {NewPostKavlosRequest(server, {}), "POST", "http://backend.example:8080/core/api/kavlos"},
      {NewPostKavlosTokenRequest(server, "a/b c", {}), "POST",
       "http://backend.example:8080/core/api/kavlos/a%2Fb%20c"},
      {NewPostKavlosPeripheralsRequest(server, "k 1", {}), "POST",
       "http://backend.example:8080/core/api/kavlos/k%201/peripherals"},
      {NewPutKavlosPeripheralsDetailsRequest(server, "k/1", "p?2", {}), "PUT",
       "http://backend.example:8080/core/api/kavlos/k%2F1/peripherals/p%3F2"},
      {NewGetHealthRequest(server), "GET", "http://backend.example:8080/core/api/health"},
      // A query or fragment of the server URL does not carry over.
      {NewGetHealthRequest("https://h/v2/?debug=1#top"), "GET", "https://h/v2/health"},
      {NewGetHealthRequest("http://h/"), "GET", "http://h/health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A failed result holds no request, so the test has to end here before c.got is dereferenced.
    ASSERT_TRUE(c.got) << c.got.error().text();
    EXPECT_EQ(c.got->Method, c.method);
    EXPECT_EQ(c.got->URL, c.url);
  }
}

TEST(RequestBuilders, OnlyRequestsWithABodyCarryAContentType) {
  auto create = NewPostKavlosRequest("http://h/", {});
  ASSERT_TRUE(create);
  ASSERT_TRUE(create->Body);
  EXPECT_EQ(*create->Body, "{}");
  // Comparing the whole list of values also shows that the content type was set just once.
  EXPECT_EQ(create->Header.Values("content-type"), std::vector<std::string>{"application/json"});

  // An empty body still counts as a body: Body is present and holds "", and the caller's content
  // type is kept. The health request below differs in that its Body is absent.
  auto raw =
      NewPutKavlosPeripheralsDetailsRequestWithBody("http://h/", "k", "p", "text/x-demo", "");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Body);
  EXPECT_EQ(*raw->Body, "");
  EXPECT_EQ(raw->Header.Get("Content-Type"), "text/x-demo");

  auto health = NewGetHealthRequest("http://h/");
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->Body);
  EXPECT_TRUE(health->Header.empty());
}

TEST(RequestBuilders, AServerTextThatIsNotAnAbsoluteURLFailsEveryBuilder) {
  for (std::string server :
       {"", "/", "not a url/", "backend:8080/", "http://[::1/", "http://h/a b/"}) {
    SCOPED_TRACE(server);
    auto health = NewGetHealthRequest(server);
    ASSERT_FALSE(health);
    EXPECT_NE(health.error().text().find("server URL"), std::string::npos) << health.error().text();
    EXPECT_FALSE(NewPostKavlosRequest(server, {}));
    EXPECT_FALSE(NewPostKavlosTokenRequest(server, "k", {}));
    EXPECT_FALSE(NewPostKavlosPeripheralsRequest(server, "k", {}));
    EXPECT_FALSE(NewPutKavlosPeripheralsDetailsRequest(server, "k", "p", {}));
  }
}

// A URL that parses keeps its user name and loses only the password. When the host is malformed,
// as with the open bracket in the third text, everything between // and @ is replaced, the user
// name included.
TEST(RedactURL, HidesThePasswordOfAURLEvenAMalformedOne) {
  EXPECT_EQ(RedactURL("http://user:secret@h/core/"), "http://user:xxxxx@h/core/");
  EXPECT_EQ(RedactURL("http://h/core/"), "http://h/core/");
  EXPECT_EQ(RedactURL("http://user:secret@[::1/x"), "http://xxxxx@[::1/x");
}

}  // namespace
}  // namespace apispec_v2
