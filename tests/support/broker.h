// A private RabbitMQ broker of the test run, started by scripts/broker.sh
// (scripts/test.sh starts two, with `start-pool`, and exports the variables
// of their broker.env): its addresses, the faults tests inflict on it, and
// what it reports.
//
// Some tests close every connection or restart the broker, which would
// break any other broker test running beside them; so each broker test has
// a broker to itself while it runs. Every such test carries the CTest
// property RESOURCE_GROUPS brokers:1 (KAVLO_WITH_BROKER in CMakeLists.txt);
// run with the pool's resource file (ctest --resource-spec-file
// DIR/brokers.json, as scripts/test.sh does), CTest allots each one broker
// of the pool, and FromEnv() takes that one's KAVLO_TEST_<ID>_* variables.
// Without an allotment (a test program run by hand, or a CTest without the
// file) FromEnv() takes the KAVLO_TEST_* variables and holds the broker's
// lock file until the process ends, so such tests still meet on it one at a
// time. tests/support/with-broker.sh does the same for the scripts' tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace testing_support {

struct QueueRow {
  std::string name;
  int consumers = 0;
  int messages_ready = 0;
  int messages_unacknowledged = 0;
};

class Broker {
 public:
  // Reads KAVLO_TEST_AMQP_URL, KAVLO_TEST_AMQPS_URL, KAVLO_TEST_CA_FILE,
  // KAVLO_TEST_AMQP_PORT, KAVLO_TEST_AMQPS_PORT, KAVLO_TEST_BROKER_DIR and
  // KAVLO_TEST_BROKER_SCRIPT, or their KAVLO_TEST_<ID>_ forms for the broker
  // CTest allotted (see above); the error names what is missing and how to
  // start the broker.
  static common::Result<Broker> FromEnv();

  // "amqp://guest:guest@localhost:PORT/%2f"
  const std::string& amqp_url() const { return amqp_url_; }
  // "amqps://guest:guest@localhost:PORT/%2f?cacertfile=..."
  const std::string& amqps_url() const { return amqps_url_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& client_cert() const { return client_cert_; }
  const std::string& client_key() const { return client_key_; }
  int amqp_port() const { return amqp_port_; }
  int amqps_port() const { return amqps_port_; }
  const std::string& dir() const { return dir_; }
  // The plain URL with other credentials, e.g. a wrong password.
  std::string AmqpUrlWithCredentials(const std::string& user, const std::string& password) const;

  // Faults.
  // rabbitmqctl close_all_connections: every client gets connection.close 320.
  common::Status CloseAllConnections(const std::string& why = "test fault") const;
  // Closes every connection but the one whose client side is on
  // `keep_peer_port` (a test client that must keep its reply queue); fails
  // when there was none to close.
  common::Status CloseConnectionsExcept(int keep_peer_port,
                                        const std::string& why = "test fault") const;
  // The two halves of that, for a test whose window is short: each broker
  // command boots a VM of its own, seconds on a loaded machine. The
  // connections but the one on `keep_peer_port`, as the broker names them
  // (none is an error), and their close, one command each.
  common::Result<std::vector<std::string>> ConnectionsExcept(int keep_peer_port) const;
  common::Status CloseConnections(const std::vector<std::string>& names,
                                  const std::string& why = "test fault") const;
  // Stops and starts the broker process (same ports and data); returns once
  // both listeners accept connections again.
  common::Status Restart() const;
  // Freezes (SIGSTOP) and thaws (SIGCONT) the broker's VM.
  common::Status Pause() const;
  common::Status Resume() const;

  // Observations (each rabbitmqctl call takes about a second).
  common::Result<std::string> Ctl(const std::vector<std::string>& args) const;
  common::Result<std::vector<QueueRow>> ListQueues() const;
  common::Result<std::optional<QueueRow>> FindQueue(const std::string& name) const;
  // The broker's view of the connections this process has open to the plain
  // listener: local port -> number of open channels.
  common::Result<std::map<int, int>> ChannelsOfThisProcess() const;

 private:
  common::Result<std::string> Script(const std::vector<std::string>& args) const;

  std::string amqp_url_, amqps_url_, ca_file_, client_cert_, client_key_, dir_, script_;
  int amqp_port_ = 0, amqps_port_ = 0;
};

// A test of the broker: SetUp fails the test (it never skips) when the
// broker's environment is missing.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const Broker& broker() const { return *broker_; }
  // A queue name of this test and process, so runs never share queues.
  std::string UniqueQueue(const std::string& stem) const;

 private:
  std::optional<Broker> broker_;
};

// Runs `probe` until it returns true or `timeout` passes; returns the last answer.
bool Eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// The number of threads of this process (/proc/self/task).
int ThreadCount();

}  // namespace testing_support
