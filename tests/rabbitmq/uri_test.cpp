#include "rabbitmq/uri.h"

#include <gtest/gtest.h>

namespace rabbitmq {
namespace {

struct Good {
  std::string uri;
  bool tls;
  std::string host;
  int port;
  std::string user, password, vhost;
};

TEST(ParseURI, ReadsSchemeCredentialsHostPortAndVirtualHost) {
  const Good cases[] = {
      {"amqp://guest:guest@localhost:5672/%2f", false, "localhost", 5672, "guest", "guest", "/"},
      {"amqp://localhost", false, "localhost", 5672, "guest", "guest", "/"},
      {"amqps://u:p@broker.example", true, "broker.example", 5671, "u", "p", "/"},
      {"AMQPS://u:p@broker.example:6000/shop", true, "broker.example", 6000, "u", "p", "shop"},
      {"amqp://u:p%40ss@h:1/v%2fx", false, "h", 1, "u", "p@ss", "v/x"},
      {"amqp://h/", false, "h", 5672, "guest", "guest", ""},
      // Escaped bytes above 0x7F: UTF-8 credentials and virtual hosts.
      {"amqp://%C3%A9:p%c3%a9@h/v%C3%A9%2f", false, "h", 5672, "\xC3\xA9", "p\xC3\xA9",
       "v\xC3\xA9/"},
      {"amqp://u:%E2%82%AC%25C3@h", false, "h", 5672, "u", "\xE2\x82\xAC%C3", "/"},
  };
  for (const auto& c : cases) {
    auto uri = ParseURI(c.uri);
    ASSERT_TRUE(uri) << c.uri << ": " << uri.error().text();
    EXPECT_EQ(uri->tls, c.tls) << c.uri;
    EXPECT_EQ(uri->host, c.host) << c.uri;
    EXPECT_EQ(uri->port, c.port) << c.uri;
    EXPECT_EQ(uri->user, c.user) << c.uri;
    EXPECT_EQ(uri->password, c.password) << c.uri;
    EXPECT_EQ(uri->vhost, c.vhost) << c.uri;
  }
}

TEST(ParseURI, TakesTlsParametersOffTheQuery) {
  auto uri = ParseURI(
      "amqps://u:p@h:5671/v?cacertfile=/etc/ca%20x.pem&certfile=/c.pem&keyfile=/k.pem"
      "&server_name_indication=broker.example&heartbeat=3");
  ASSERT_TRUE(uri) << uri.error().text();
  EXPECT_EQ(uri->cacertfile, "/etc/ca x.pem");
  EXPECT_EQ(uri->certfile, "/c.pem");
  EXPECT_EQ(uri->keyfile, "/k.pem");
  EXPECT_EQ(uri->server_name_indication, "broker.example");
  EXPECT_EQ(uri->vhost, "v");
  EXPECT_EQ(uri->Address(), "h:5671");
}

TEST(ParseURI, RefusesOtherSchemesSpacesAndNeverRepeatsTheSecret) {
  const std::string cases[] = {
      "http://guest:s3cret@localhost:5672/",
      "amqp:/guest:s3cret@localhost",
      "guest:s3cret@localhost:5672",
      "amqp://guest:s3cret@local host:5672/",
      "amqp://guest:s3cret@localhost:5672/ ",
      " amqp://guest:s3cret@localhost:5672/",
      "amqp://guest:s3cret@localhost:notaport/",
      "",
      // A NUL byte would cut the part short (and ends a PLAIN login's field).
      "amqp://guest:s3cret%00x@localhost/",
      "amqp://guest%00:s3cret@localhost/",
      "amqp://guest:s3cret@local%00host/",
      "amqp://guest:s3cret@localhost/shop%00",
      "amqps://guest:s3cret@localhost/?cacertfile=/etc/ca.pem%00.evil",
  };
  for (const auto& c : cases) {
    auto uri = ParseURI(c);
    ASSERT_FALSE(uri) << "accepted: " << c;
    EXPECT_FALSE(uri.error().text().empty());
    EXPECT_EQ(uri.error().text().find("s3cret"), std::string::npos) << uri.error().text();
  }
  EXPECT_EQ(ParseURI("http://localhost").error().text(),
            "AMQP scheme must be either 'amqp://' or 'amqps://'");
}

}  // namespace
}  // namespace rabbitmq
