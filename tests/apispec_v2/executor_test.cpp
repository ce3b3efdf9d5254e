// The default executor against real servers: failures end with an error that
// names the request, time and size are bounded, TLS is verified, and the
// token never leaves the back end's origin.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apispec_v2/client.h"
#include "apispec_v2/curl_doer.h"
#include "common/env.h"
#include "support/fake_backend.h"

namespace apispec_v2 {
namespace {

using namespace std::chrono_literals;
using testing_support::Answer;
using testing_support::FakeBackend;
using testing_support::FakeBackendOptions;
using testing_support::TestCertificate;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Builds a client with its own CurlDoer. The executor option is appended last, so it is applied
// after the options in more and decides which executor is used.
std::shared_ptr<Client> clientFor(const std::string& base, CurlDoerOptions options = {},
                                  std::vector<ClientOption> more = {}) {
  more.push_back(WithHTTPClient(std::make_shared<CurlDoer>(std::move(options))));
  auto c = NewClient(base, more);
  EXPECT_TRUE(c);
  return *c;
}

// Name and value are copied into the editor, which may run long after this function has returned.
// Set replaces an earlier field of that name instead of adding a second one.
RequestEditorFn setHeader(std::string name, std::string value) {
  return [name, value](const common::Context&, HttpRequest& req) {
    req.Header.Set(name, value);
    return common::Ok();
  };
}

// Each test gets its own running back end; tests that need a second server, such as a proxy or a
// redirect target, start it themselves.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = backend_.Start();
    ASSERT_TRUE(st) << st.error().text();
  }
  const common::Context bg_ = common::Context::Background();
  FakeBackend backend_;
};

TEST_F(ExecutorTest, TransportFailuresNameTheRequestAndTheCause) {
  // Starting and stopping a server yields a port that was free a moment ago, which is surer than a
  // fixed number that another program might use.
  FakeBackend closed;
  ASSERT_TRUE(closed.Start());
  const std::string base = closed.BaseUrl();
  closed.Stop();  // nothing listens on that port any more

  auto rsp = clientFor(base + "/core")->PostKavlos(bg_, {});
  ASSERT_FALSE(rsp);
  const std::string& text = rsp.error().text();
  // The error opens with the method and the full URL, so a log line shows which call failed even
  // when the cause is as general as a refused connection.
  EXPECT_TRUE(text.starts_with("Post \"" + base + "/core/kavlos\": ")) << text;
  // The first letter is left out so that both "Connect" and "connect" match, as the wording comes
  // from the library.
  EXPECT_TRUE(contains(text, "onnect")) << text;

  // Only HTTP and HTTPS: no other scheme is ever fetched.
  for (std::string other : std::vector<std::string>{
           "file:///etc/", "ftp://127.0.0.1:" + std::to_string(backend_.Port()) + "/"}) {
    SCOPED_TRACE(other);
    auto refused = clientFor(other)->GetHealth(bg_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("Get \"")) << refused.error().text();
  }
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(ExecutorTest, ABackEndThatNeverAnswersEndsAfterTheRequestLimit) {
  backend_.On("GET", "/health", Answer::Hang());
  // The limit is cut to 300 ms to keep the test short. The context has no deadline, so it is the
  // executor's own limit that ends the wait.
  auto rsp = clientFor(backend_.BaseUrl(), {.requestTimeout = 300ms})->GetHealth(bg_);
  ASSERT_FALSE(rsp);
  EXPECT_TRUE(contains(rsp.error().text(), "timed out")) << rsp.error().text();
  // The back end may read the request only after the client has given up.
  ASSERT_TRUE(backend_.WaitForRequests("GET", "/health", 1, 10s)) << "the request was not sent";
  EXPECT_EQ(backend_.Count("GET", "/health"), 1u) << "the request was sent, the answer never came";
}

TEST_F(ExecutorTest, TheCallersContextEndsAWaitingRequest) {
  backend_.On("GET", "/health", Answer::Hang());
  auto c = clientFor(backend_.BaseUrl());  // the default limits: a minute

  auto cancelled = common::Context::Background();
  // Cancels from a second thread once the back end has seen the request, so that the cancellation
  // falls into the wait for the answer and not before the sending. The wait is bounded, so the
  // thread ends even if no request arrives. It is declared after the context it refers to and is
  // therefore joined before that context is destroyed.
  std::jthread canceller([&] {
    backend_.WaitForRequests("GET", "/health", 1, 10s);
    cancelled.Cancel();
  });
  auto rsp = c->GetHealth(cancelled);
  ASSERT_FALSE(rsp);
  // The wording tells a cancelled call from one that ran past its deadline; the next call checks
  // the other text.
  EXPECT_TRUE(contains(rsp.error().text(), "context canceled")) << rsp.error().text();

  // The path still hangs, so only the deadline of this context can end the second call.
  auto rsp2 = c->GetHealth(common::Context::WithTimeout(300ms));
  ASSERT_FALSE(rsp2);
  EXPECT_TRUE(contains(rsp2.error().text(), "context deadline exceeded")) << rsp2.error().text();

  // A context that has already ended sends nothing. The request given up
  // above may reach the back end only now: it is waited for before the
  // requests are cleared.
  (void)backend_.WaitForRequests("GET", "/health", 2, 10s);
  backend_.ClearRequests();
  auto done = common::Context::Background();
  done.Cancel();
  EXPECT_FALSE(c->GetHealth(done));
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(ExecutorTest, AnAnswerBodyOverTheLimitIsAnError) {
  struct Case {
    const char* name;
    Answer answer;
    std::size_t limit;
    bool ok;
  };
  // The limit is inclusive: 1000 bytes pass with a limit of 1000, and 1001 fail. An endless
  // chunked body announces no length, so the limit has to be applied while the data comes in;
  // checking only at the end would never finish.
  const Case cases[] = {
      {"exactly the limit", Answer::Json(200, std::string(1000, ' ')), 1000, true},
      {"one byte over, announced by its length", Answer::Json(200, std::string(1001, ' ')), 1000,
       false},
      {"endless chunked body", Answer::Endless(), 1000, false},
      {"endless chunked body, default limit", Answer::Endless(), kMaxResponseBodyBytes, false},
      {"huge body, default limit", Answer::Json(200, std::string(kMaxResponseBodyBytes + 1, ' ')),
       kMaxResponseBodyBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.On("GET", "/health", c.answer);
    // A new client is built for each row because the limit belongs to the executor's options.
    auto rsp = clientFor(backend_.BaseUrl(), {.maxBodyBytes = c.limit})->GetHealth(bg_);
    ASSERT_EQ(rsp.has_value(), c.ok) << (rsp ? "" : rsp.error().text());
    if (c.ok) {
      // The accepted body has to arrive whole; cutting it down to the limit would hide lost data.
      EXPECT_EQ(rsp->Body.size(), c.limit);
    } else {
      // The message names the limit in force, so the default rows also show that the default value
      // is the one applied.
      EXPECT_TRUE(contains(rsp.error().text(), "larger than " + std::to_string(c.limit) + " bytes"))
          << rsp.error().text();
    }
  }
}

TEST_F(ExecutorTest, AHeaderValueThatWouldSplitTheHeaderIsRefusedWithoutShowingIt) {
  // A line break inside a value would end the field and turn "X-Evil: 1" into a header of its own.
  // The request must fail before sending, and the error may name the field but not show its value,
  // which holds the token.
  auto c =
      clientFor(backend_.BaseUrl(), {},
                {WithRequestEditorFn(setHeader("Authorization", "Bearer s3cr3t\r\nX-Evil: 1"))});
  auto rsp = c->GetHealth(bg_);
  ASSERT_FALSE(rsp);
  EXPECT_FALSE(contains(rsp.error().text(), "s3cr3t")) << rsp.error().text();
  EXPECT_TRUE(contains(rsp.error().text(), "Authorization")) << rsp.error().text();
  EXPECT_TRUE(backend_.Requests().empty());
}

TEST_F(ExecutorTest, RedirectsAreFollowedButTheTokenStaysWithItsOrigin) {
  // The second server listens on another port. Scheme, host and port together make an origin, so
  // this one is foreign even on the same machine.
  FakeBackend other;
  ASSERT_TRUE(other.Start());
  other.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
  backend_.On("GET", "/health",
              Answer{.status = 307, .headers = {{"Location", other.BaseUrl() + "/health"}}});
  backend_.On("GET", "/moved", Answer{.status = 308, .headers = {{"Location", "/health2"}}});
  backend_.On("GET", "/health2", Answer::Json(200, R"({"status":"OK"})"));

  auto c = clientFor(backend_.BaseUrl(), {},
                     {WithRequestEditorFn(setHeader("Authorization", "Bearer s3cr3t"))});
  // The answer is the final one, from the second server, so the caller sees 200 and not the 307.
  auto away = c->GetHealth(bg_);
  ASSERT_TRUE(away) << away.error().text();
  EXPECT_EQ(away->StatusCode, 200);
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  // The first request did carry the token, so its absence at the second server comes from the
  // redirect and not from a missing editor.
  EXPECT_EQ(backend_.Requests("GET", "/health").at(0).Header("Authorization"), "Bearer s3cr3t");

  // Within the same origin the token goes along.
  auto same = c->GetHealth(bg_, {[](const common::Context&, HttpRequest& req) {
                             req.URL = req.URL.substr(0, req.URL.rfind('/')) + "/moved";
                             return common::Ok();
                           }});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->StatusCode, 200);
  // The headers are those of the last answer in the chain, not of the redirect before it.
  EXPECT_EQ(same->Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(backend_.Requests("GET", "/health2").at(0).Header("Authorization"), "Bearer s3cr3t");

  // A redirect loop ends.
  backend_.On("GET", "/health", Answer{.status = 302, .headers = {{"Location", "/health"}}});
  auto loop = c->GetHealth(bg_);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(contains(loop.error().text(), "edirect")) << loop.error().text();
}

TEST(ExecutorTLS, ACertificateThatDoesNotVerifyIsRefused) {
  // The files belong to the certificate object, so it is kept in scope for the whole test while
  // the server and the clients use their paths.
  auto cert = TestCertificate::Make();
  ASSERT_TRUE(cert) << cert.error().text();
  FakeBackend backend(
      FakeBackendOptions{.certFile = (*cert)->certFile(), .keyFile = (*cert)->keyFile()});
  auto st = backend.Start();
  ASSERT_TRUE(st) << st.error().text();
  backend.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
  // Makes sure that the server really speaks TLS, as the refusals below would prove nothing over
  // plain HTTP.
  ASSERT_TRUE(backend.BaseUrl().starts_with("https://"));
  auto bg = common::Context::Background();

  // The system's trust store does not know the self-signed certificate.
  auto refused = clientFor(backend.BaseUrl())->GetHealth(bg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.error().text(), "certificate")) << refused.error().text();
  // Verification is part of the handshake, so it fails before the request, with any token it
  // carries, is written.
  EXPECT_TRUE(backend.Requests().empty());

  // The same server is fine once its certificate is trusted: what failed
  // above was the verification, nothing else.
  auto trusted = clientFor(backend.BaseUrl(), {.caFile = (*cert)->certFile()})->GetHealth(bg);
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->StatusCode, 200);

  // A trusted certificate for another name is refused too.
  auto wrongName = clientFor("https://127.0.0.2:" + std::to_string(backend.Port()),
                             {.caFile = (*cert)->certFile()})
                       ->GetHealth(bg);
  EXPECT_FALSE(wrongName);
}

TEST_F(ExecutorTest, ProxySettingsComeFromTheEnvironmentButNeverForLoopback) {
  FakeBackend proxy;
  ASSERT_TRUE(proxy.Start());
  // The script answers whatever is asked of the proxy, so the body alone shows which way a request
  // went.
  proxy.SetScript([](const testing_support::RecordedRequest&) {
    return Answer::Json(200, R"({"via":"proxy"})");
  });
  backend_.On("GET", "/health", Answer::Json(200, R"({"via":"direct"})"));
  // The variable belongs to the whole process, so it is set only around the two calls. It is
  // removed before the first ASSERT, because a failing one leaves the test at once and would let
  // the setting leak into later tests.
  common::env::Set("HTTP_PROXY", proxy.BaseUrl());

  // Loopback goes direct.
  auto direct = clientFor(backend_.BaseUrl())->GetHealth(bg_);
  // A name that only the proxy would resolve goes through the proxy.
  auto proxied = clientFor("http://backend.invalid/core/")->GetHealth(bg_);
  common::env::Unset("HTTP_PROXY");

  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->Body, R"({"via":"direct"})");
  ASSERT_TRUE(proxied) << proxied.error().text();
  EXPECT_EQ(proxied->Body, R"({"via":"proxy"})");
  // One request, not two: the loopback call did not pass through here.
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy receives the full URL in the request line instead of the path alone, as it has to know
  // where to forward the request.
  EXPECT_EQ(proxy.Requests()[0].target, "http://backend.invalid/core/health");
}

TEST_F(ExecutorTest, OneClientServesManyThreadsAtOnce) {
  // The answer echoes the last path segment as the uid, so each caller can tell its own answer
  // from one meant for another thread.
  backend_.SetScript([](const testing_support::RecordedRequest& req) {
    return Answer::Json(200, R"({"kavloUid":")" + req.path.substr(req.path.rfind('/') + 1) + "\"}");
  });
  // All threads share this client and its executor, which is the point of the test; one client per
  // thread would hide shared state.
  auto c = clientFor(backend_.BaseUrl());
  constexpr int kThreads = 4, kEach = 10;
  // Counted from several threads at once, hence atomic.
  std::atomic<int> good{0};
  {
    // The jthreads join when this block ends, so the totals below are read only after every worker
    // has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads start; the
      // rest is shared by reference and outlives the block.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Thread 2 in its round 7 asks for "k2-7", so no two requests share a uid.
          std::string uid = "k" + std::to_string(t) + "-" + std::to_string(i);
          auto rsp = c->PostKavlosToken(bg_, uid, {.DeviceIdentifier = uid});
          // A failed call is simply not counted; it shows up afterwards as a total below 40.
          if (!rsp) continue;
          auto parsed = ParsePostKavlosTokenResponse(std::move(*rsp));
          if (parsed && parsed->JSON200 && parsed->JSON200->KavloUid == uid) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  // The back end must have seen exactly 4 * 10 = 40 requests, so none was lost and none was sent
  // twice.
  EXPECT_EQ(backend_.Requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace apispec_v2
