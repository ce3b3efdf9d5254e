// "amqps" connection strings on the private broker's TLS listener: the
// certificate is checked against the given CA and the expected server name.
#include <gtest/gtest.h>

#include "kavlo/box_queue.h"
#include "rabbitmq/connection.h"
#include "service_fixture.h"

namespace rabbitmq_test {
namespace {

class TlsTest : public ServiceTest {
 protected:
  std::string Url(const std::string& host, const std::string& query) const {
    return "amqps://guest:guest@" + host + ":" + std::to_string(broker().amqps_port()) + "/%2f" +
           query;
  }
};

TEST_F(TlsTest, CertificateIsVerifiedAgainstTheCaFileAndTheExpectedName) {
  const std::string ca = "cacertfile=" + broker().ca_file();
  struct Case {
    std::string url;
    bool ok;
    std::string why;
  };
  const Case cases[] = {
      {broker().amqps_url(), true, "the broker's own URL"},
      {Url("localhost", "?" + ca), true, "CA file, host name in the certificate"},
      {Url("localhost", ""), false, "the test CA is not in the system's trust store"},
      {Url("127.0.0.1", "?" + ca), false, "the certificate names localhost, not the address"},
      {Url("127.0.0.1", "?" + ca + "&server_name_indication=localhost"), true,
       "expected name given"},
      {Url("localhost", "?" + ca + "&server_name_indication=other.example"), false,
       "wrong expected name"},
      {Url("localhost",
           "?" + ca + "&certfile=" + broker().client_cert() + "&keyfile=" + broker().client_key()),
       true, "client certificate presented"},
      {Url("localhost", "?cacertfile=/nonexistent/ca.pem"), false, "CA file missing"},
  };
  for (const auto& c : cases) {
    auto conn = rabbitmq::Dial(c.url);
    EXPECT_EQ(conn.has_value(), c.ok)
        << c.why << ": " << (conn ? "connected" : conn.error().text());
    if (!conn) {
      EXPECT_EQ(conn.error().text().find("guest:guest"), std::string::npos);
    }
  }
}

TEST_F(TlsTest, ServiceOverTlsAnswersRequests) {
  auto conn = rabbitmq::Dial(broker().amqps_url());
  ASSERT_TRUE(conn) << conn.error().text();
  conn_ = *conn;  // the services of this test run on the TLS connection
  const std::string queue = NewQueue("tls");
  StartService(queue, kavlo::Action);
  ASSERT_TRUE(WaitServed(queue));
  auto reply = client_->Call(queue, "version");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
  std::string big(3 * 1024 * 1024 + 17, 'x');
  big[5] = '\0';
  testing_support::RequestOptions options;
  options.timeout = 60s;
  // A body of many TLS records and frames comes through whole.
  const std::string echo = NewQueue("tls-echo");
  StartService(echo, [](const std::string& body) {
    return rabbitmq::HandlerResult{body, std::nullopt};
  });
  ASSERT_TRUE(WaitServed(echo));
  auto back = client_->Call(echo, big, options);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->body == big);
}

}  // namespace
}  // namespace rabbitmq_test
