// A TLS dial without "cacertfile" trusts the system's certificates: OpenSSL's
// default bundle and directory, which SSL_CERT_FILE and SSL_CERT_DIR replace.
// The dialer reads both under the environment lock and hands them over.
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/env.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/trust_store.h"
#include "support/broker.h"
#include "support/daemon.h"

namespace rabbitmq_test {
namespace {

namespace fs = std::filesystem;

class TrustStoreTest : public testing_support::BrokerTest {
 protected:
  void TearDown() override {
    common::env::Unset(X509_get_default_cert_file_env());
    common::env::Unset(X509_get_default_cert_dir_env());
    BrokerTest::TearDown();
  }
};

TEST_F(TrustStoreTest, TheVariablesReplaceOpenSslsDefaultPlaces) {
  common::env::Unset(X509_get_default_cert_file_env());
  common::env::Unset(X509_get_default_cert_dir_env());
  rabbitmq::TrustPaths paths = rabbitmq::SystemTrustPaths();
  EXPECT_EQ(paths.file, X509_get_default_cert_file());
  EXPECT_EQ(paths.dir, X509_get_default_cert_dir());

  common::env::Set(X509_get_default_cert_file_env(), "/etc/ca/bundle.pem");
  common::env::Set(X509_get_default_cert_dir_env(), "/etc/ca/one:/etc/ca/two");
  paths = rabbitmq::SystemTrustPaths();
  EXPECT_EQ(paths.file, "/etc/ca/bundle.pem");
  EXPECT_EQ(paths.dir, "/etc/ca/one:/etc/ca/two");
}

TEST_F(TrustStoreTest, TheTestCaIsTrustedThroughEitherVariable) {
  // A hashed directory that holds the broker's CA.
  testing_support::TempDir hashed;
  fs::copy_file(broker().ca_file(), hashed.path() / "test-ca.pem");
  const std::string rehash = "openssl rehash " + hashed.path().string();
  ASSERT_EQ(std::system(rehash.c_str()), 0) << rehash;

  const std::string url =
      "amqps://guest:guest@localhost:" + std::to_string(broker().amqps_port()) + "/%2f";
  struct Case {
    const char* what;
    std::string file;  // "": unset
    std::string dir;   // "": unset
    bool trusted;
  } cases[] = {
      {"the system's defaults", "", "", false},
      {"a bundle", broker().ca_file(), "", true},
      {"a directory, after one without it", "", "/nonexistent:" + hashed.path().string(), true},
      {"a missing bundle", "/nonexistent/ca.pem", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] : {std::pair{X509_get_default_cert_file_env(), c.file},
                                      std::pair{X509_get_default_cert_dir_env(), c.dir}}) {
      if (value.empty()) {
        common::env::Unset(name);
      } else {
        common::env::Set(name, value);
      }
    }
    auto conn = rabbitmq::Dial(url);
    EXPECT_EQ(conn.has_value(), c.trusted) << (conn ? "connected" : conn.error().text());
  }
}

}  // namespace
}  // namespace rabbitmq_test
