// The built daemon serving its own queue on the private broker: an enrolled
// box answers "version" on "<kavlo id>-kavlo", and keeps answering after the
// broker drops every connection and after the broker restarts.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/amqp_client.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/fake_backend.h"

using namespace std::chrono_literals;
using testing_support::AmqpClient;
using testing_support::Answer;
using testing_support::Daemon;
using testing_support::DaemonOptions;
using testing_support::Eventually;
using testing_support::FakeBackend;
using testing_support::TempDir;

namespace {

// An upper bound: the waits that poll for a condition are meant to end as soon as it holds, so a
// larger value costs time only in a failing test.
constexpr auto kWait = 30s;
// Several retry delays of the daemon, and a broker that takes seconds to restart.
constexpr auto kHealWait = 60s;

// Each test gets its own back end, work directory and box id, so no test reads another's queue or
// files. The tests hold the daemon in a local variable, which is destroyed before these members:
// it never outlives the directory and back end it runs on.
class BoxQueue : public testing_support::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the set-up would go on with no usable broker.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(backend_.Start().has_value());
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
    kavlo_id_ = UniqueQueue("box");
    queue_ = kavlo_id_ + "-kavlo";
  }

  // `settings`: more lines for ".env".
  std::unique_ptr<Daemon> Run(const std::string& connection_string,
                              const std::string& settings = "") {
    // Both files must be in place before the process starts. `settings` is appended as it stands,
    // so each line in it brings its own newline, as "KAVLO_QUEUE_TYPE=quorum\n" does.
    dir_.Write(".env", "KAVLO_CORE_API_URL=" + backend_.BaseUrl() + "\n" + settings);
    // With id, token and connection string already present the box counts as enrolled, which is
    // why the back end needs no answer for enrolment requests.
    dir_.Write("kavlo.conf", "KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=" +
                                 kavlo_id_ + "\nKAVLO_CONNECTION_STRING=" + connection_string +
                                 "\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=tok-1\n");
    return std::make_unique<Daemon>(
        DaemonOptions{.args = {"-v"},
                      .env = {{"KAVLO_CHECK_INTERVAL_MS", "300"}, {"KAVLO_RETRY_DELAY_MS", "300"}},
                      .workdir = dir_.path()});
  }

  // Asks "version" on the box queue with a fresh client until it is answered.
  bool AnsweredAgain(std::chrono::milliseconds timeout) {
    // Each attempt connects anew, because the events this follows also cut the test's own
    // connections. A refused connection or an unanswered call is just a failed attempt; the 2 s
    // limit keeps one lost request from using up the whole timeout.
    return Eventually(
        [&] {
          auto client = AmqpClient::Connect(broker().amqp_url());
          if (!client) return false;
          testing_support::RequestOptions options;
          options.timeout = 2s;
          auto reply = (*client)->Call(queue_, "version", options);
          return reply && reply->body == "v2.5.1\n";
        },
        timeout, 500ms);
  }

  FakeBackend backend_;
  TempDir dir_;
  std::string kavlo_id_, queue_;
};

}  // namespace

TEST_F(BoxQueue, AnswersVersionAndHealsAfterConnectionsDropAndBrokerRestarts) {
  auto d = Run(broker().amqp_url());
  ASSERT_TRUE(d->WaitFor("Open queue: " + queue_ + "\n", kWait)) << d->Output();

  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  // Requests are matched byte for byte: a capital letter, a trailing newline or an empty body each
  // make the action unknown, yet still get a reply.
  struct Case {
    std::string request, reply;
  } cases[] = {{"version", "v2.5.1\n"},
               {"Version", "unknown action"},
               {"version\n", "unknown action"},
               {"", "unknown action"}};
  for (const auto& c : cases) {
    testing_support::RequestOptions options;
    // Differs for each case, so a late reply to an earlier request cannot pass for this one.
    options.correlation_id = "corr-" + c.request;
    auto reply = (*client)->Call(queue_, c.request, options);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->body, c.reply) << c.request;
    EXPECT_EQ(reply->correlation_id, "corr-" + c.request);
    EXPECT_EQ(reply->content_type, "text/plain");
    // The empty name is AMQP's default exchange, which routes straight to the queue named by the
    // routing key.
    EXPECT_EQ(reply->exchange, "");
  }

  // Later passes find the queue served and start no further consumer.
  const std::size_t passes = backend_.Count("GET", "/health");
  // Health requests stand for passes: if 5 were seen so far, this waits for the eighth.
  ASSERT_TRUE(backend_.WaitForRequests("GET", "/health", passes + 3, kWait));
  auto counts = (*client)->Inspect(queue_);
  ASSERT_TRUE(counts.has_value()) << counts.error().text();
  EXPECT_EQ(counts->consumers, 1u);
  EXPECT_EQ(d->Count("Open queue: " + queue_ + "\n"), 1);

  // This cuts `client` as well, so it is not used from here on.
  ASSERT_TRUE(broker().CloseAllConnections().has_value());
  EXPECT_TRUE(AnsweredAgain(kHealWait)) << d->Output();

  ASSERT_TRUE(broker().Restart().has_value());
  EXPECT_TRUE(AnsweredAgain(kHealWait)) << d->Output();
  EXPECT_FALSE(d->WaitExit(0ms).has_value()) << "the daemon was not restarted";
}

TEST_F(BoxQueue, ServesOverTlsWithTheGivenCertificateAuthority) {
  auto d = Run(broker().amqps_url());
  ASSERT_TRUE(d->WaitFor("Open queue: " + queue_ + "\n", kWait)) << d->Output();
  // Only the daemon uses TLS; the plain client reaches the same queue on the same broker.
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto reply = (*client)->Call(queue_, "version");
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->body, "v2.5.1\n");
}

TEST_F(BoxQueue, WrongPasswordFailsEachPassWithoutLoggingIt) {
  auto d = Run(broker().AmqpUrlWithCredentials("guest", "pw-never-logged"));
  ASSERT_TRUE(d->WaitFor("failed to connect to message queue: ", kWait)) << d->Output();
  // A second failure shows that the daemon tries again, and the search below then covers the
  // output of a retry too.
  ASSERT_TRUE(
      Eventually([&] { return d->Count("failed to connect to message queue: ") >= 2; }, kWait));
  EXPECT_EQ(d->Output().find("pw-never-logged"), std::string::npos) << d->Output();
}

// With KAVLO_QUEUE_TYPE=quorum the box queue is declared as a quorum queue,
// and one that exists as such already is served as it is; either way each
// request is carried out and answered once.
TEST_F(BoxQueue, ServesItsQueueAsAQuorumQueueWhenSoSet) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "declared beforehand" : "declared by the daemon");
    // Replaces the names from SetUp, and must come before Run, which writes the id into
    // "kavlo.conf".
    kavlo_id_ = UniqueQueue(existing ? "quorum-existing" : "quorum-new");
    queue_ = kavlo_id_ + "-kavlo";
    auto client = AmqpClient::Connect(broker().amqp_url());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    if (existing) {
      // A queue's type is fixed when it is declared, and RabbitMQ refuses a later declaration with
      // another type. The daemon must therefore ask for the same one.
      ASSERT_TRUE((*client)->DeclareQueue(queue_, {{"x-queue-type", "quorum"}}));
    }
    auto d = Run(broker().amqp_url(), "KAVLO_QUEUE_TYPE=quorum\n");
    ASSERT_TRUE(d->WaitFor("Open queue: " + queue_ + "\n", kWait)) << d->Output();
    EXPECT_EQ(d->Count("Failed to declare a queue"), 0) << d->Output();

    auto listed = broker().Ctl({"list_queues", "name", "type", "--no-table-headers", "--quiet"});
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    // The tab and newline tie the type to this very queue's row.
    EXPECT_NE(listed->find(queue_ + "\tquorum\n"), std::string::npos) << *listed;

    testing_support::RequestOptions options;
    options.correlation_id = "once-" + kavlo_id_;
    auto reply = (*client)->Call(queue_, "version", options);
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->body, "v2.5.1\n");
    EXPECT_EQ(reply->correlation_id, options.correlation_id);
    EXPECT_FALSE((*client)->WaitReply(3s).has_value()) << "a second reply";
    auto counts = (*client)->Inspect(queue_);
    ASSERT_TRUE(counts.has_value()) << counts.error().text();
    EXPECT_EQ(counts->messages, 0u) << "the request was acknowledged";
    EXPECT_EQ(counts->consumers, 1u);
    // The daemon goes first, so that it cannot declare the queue again after the deletion. Quorum
    // queues are durable and would otherwise stay on the broker.
    d.reset();
    (void)(*client)->DeleteQueue(queue_);
  }
}
