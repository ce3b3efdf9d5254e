// Requests that waited on the broker while the box was away (its daemon
// stopped). The box's queues are durable, so a box that comes back gets
// every request sent meanwhile; the broker drops those that waited longer
// than the queues' message TTL (an operator's policy) or than their own
// "expiration" (set by the back end), and the box carries out only the rest.
// The built daemon, the private broker, an emulated cash drawer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "usb_box.h"

namespace {

using namespace std::chrono_literals;
using namespace usb_box;

// The pattern docs/operating.md gives the operator for a box's queues,
// "<kavlo id>-kavlo" and "<kavlo id>-<vendor>-<product>". The test anchors it
// to its own kavlo id, so that a policy it leaves behind after a failure
// touches no other test's queues.
constexpr const char* kBoxQueuesPattern = "-(kavlo|[0-9a-f]{4}-[0-9a-f]{4})$";
const std::string kOpenCommand = "\x5e\x48\x48";

// How a request comes to expire.
enum class Expiry {
  Policy,      // the operator's policy: message-ttl on the box's queues
  Expiration,  // the request's own "expiration" property, no policy
};

class RequestsWhileAway : public UsbBox {
 protected:
  void SetUp() override {
    UsbBox::SetUp();
    if (HasFatalFailure()) return;
    drawer_ = &bed_.Plug(emu::CashDrawer());
    auto client = AmqpClient::Connect(broker().amqp_url());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    client_ = std::move(*client);
  }

  void AwayAndBack(const std::string& queue_type, Expiry expiry);

  // A box of its own (a queue keeps the type it was first declared with),
  // with the drawer registered.
  void NewBox() {
    kavlo_id_ = UniqueQueue("away");
    backend_.On("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("1a86:7584"),
                Answer::Json(200, "{}"));
    WriteEnrolledConfig("1a867584");
  }
  std::string BoxQueue() const { return kavlo_id_ + "-kavlo"; }
  std::string DrawerQueue() const { return Queue("1a86:7584"); }

  void Stop() {
    daemon_->Signal(SIGINT);
    ASSERT_EQ(daemon_->WaitExit(kWait), 0) << daemon_->Output();
  }

  // The queues' rows "name type policy", as the broker lists them.
  std::set<std::string> QueueRows() {
    auto listed =
        broker().Ctl({"list_queues", "name", "type", "policy", "--no-table-headers", "--quiet"});
    EXPECT_TRUE(listed.has_value()) << listed.error().text();
    std::set<std::string> rows;
    if (!listed) return rows;
    std::istringstream in(*listed);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(kavlo_id_ + "-", 0) == 0) rows.insert(line);
    }
    return rows;
  }

  emu::EmulatedDevice* drawer_ = nullptr;
  // Plays the back end; its reply queue lives through the box's absences.
  std::unique_ptr<AmqpClient> client_;
};

// The operator's policy, set for the life of one case and cleared after it
// (a broker serves one test at a time, but many one after the other).
class Policy {
 public:
  Policy(const testing_support::Broker& broker, std::string name, const std::string& pattern,
         int ttl_ms)
      : broker_(broker), name_(std::move(name)) {
    auto set = broker_.Ctl({"set_policy", "--apply-to", "queues", name_, pattern,
                            R"({"message-ttl":)" + std::to_string(ttl_ms) + "}"});
    EXPECT_TRUE(set.has_value()) << set.error().text();
  }
  ~Policy() {
    auto cleared = broker_.Ctl({"clear_policy", name_});
    EXPECT_TRUE(cleared.has_value()) << cleared.error().text();
  }
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

 private:
  const testing_support::Broker& broker_;
  std::string name_;
};

// How long a request may wait, short so that the test waits little: the
// stale requests wait this and a second more. The policy's time also bounds
// the fresh requests, sent right before the box comes back: the daemon's
// start until they are answered (each case prints it; 20-370 ms on the 2-core
// development VM) must fit in it, under the sanitizers and qemu too. A fresh
// request's own expiration is a minute.
constexpr auto kPolicyTtl = 3000ms;
constexpr auto kExpiration = 2000ms;
const std::string kFreshExpiration = "60000";

// One box through one absence: it declares and serves its queues of
// `queue_type` (with the policy in force on both, when it is the policy
// that sets the time); stopped, it gets an "open" and a "version" that
// outlive their time and an "open" and a "version" within it; back, it
// carries out and answers the fresh two only.
void RequestsWhileAway::AwayAndBack(const std::string& queue_type, Expiry expiry) {
  const bool by_policy = expiry == Expiry::Policy;
  const auto ttl = by_policy ? kPolicyTtl : kExpiration;
  NewBox();
  const std::string policy_name = "request-ttl-" + kavlo_id_;
  std::optional<Policy> policy;
  if (by_policy) {
    policy.emplace(broker(), policy_name, "^" + kavlo_id_ + kBoxQueuesPattern,
                   static_cast<int>(ttl.count()));
  }
  const std::map<std::string, std::string> env = {{"KAVLO_QUEUE_TYPE", queue_type}};

  Run(env);
  ASSERT_TRUE(Served(BoxQueue())) << daemon_->Output();
  ASSERT_TRUE(Served(DrawerQueue())) << daemon_->Output();
  auto version = client_->Call(BoxQueue(), "version");
  ASSERT_TRUE(version.has_value()) << version.error().text() << daemon_->Output();
  EXPECT_EQ(version->body, "v2.5.1\n");
  drawer_->QueueInPacket(std::string(1, '\0'));
  auto status = client_->Call(DrawerQueue(), "status");
  ASSERT_TRUE(status.has_value()) << status.error().text() << daemon_->Output();
  EXPECT_EQ(status->body, "closed");
  EXPECT_EQ(daemon_->Count("Failed to declare a queue"), 0) << daemon_->Output();
  const std::string policy_column = by_policy ? policy_name : "";
  EXPECT_EQ(QueueRows(),
            (std::set<std::string>{BoxQueue() + "\t" + queue_type + "\t" + policy_column,
                                   DrawerQueue() + "\t" + queue_type + "\t" + policy_column}));

  // Away.
  ASSERT_NO_FATAL_FAILURE(Stop());
  const std::size_t written_before = drawer_->Written().size();
  const std::string expiration = std::to_string(ttl.count());
  const auto send = [&](const std::string& queue, const std::string& body, const std::string& id,
                        const std::string& expires) {
    testing_support::RequestOptions options;
    options.correlation_id = id;
    options.expiration = expires;
    auto sent = client_->Send(queue, body, options);
    EXPECT_TRUE(sent.has_value()) << sent.error().text();
    return sent.has_value();
  };
  const auto stale_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(DrawerQueue(), "open", "stale-open", by_policy ? "" : expiration));
  ASSERT_TRUE(send(BoxQueue(), "version", "stale-version", by_policy ? "" : expiration));
  if (by_policy) {
    // One time for every request: the fresh ones are sent once the stale
    // ones have expired.
    std::this_thread::sleep_until(stale_sent + ttl + 1s);
    ASSERT_TRUE(send(DrawerQueue(), "open", "fresh-open", ""));
    ASSERT_TRUE(send(BoxQueue(), "version", "fresh-version", ""));
  } else {
    // A time of each request's own: sent together, the fresh ones with a
    // longer one.
    ASSERT_TRUE(send(DrawerQueue(), "open", "fresh-open", kFreshExpiration));
    ASSERT_TRUE(send(BoxQueue(), "version", "fresh-version", kFreshExpiration));
    std::this_thread::sleep_until(stale_sent + ttl + 1s);
  }
  auto waiting = client_->Inspect(DrawerQueue());
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
  ASSERT_EQ(waiting->consumers, 0u) << "the box is not away";

  // Back. Each queue hands out its requests in order, so a stale request
  // carried out would have been answered before the fresh one behind it.
  const auto back = std::chrono::steady_clock::now();
  Run(env);
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 2; ++i) {
    auto reply = client_->WaitReply(kWait);
    ASSERT_TRUE(reply.has_value()) << reply.error().text() << daemon_->Output();
    replies[reply->correlation_id.value_or("none")] = reply->body;
  }
  std::cout << queue_type << (by_policy ? ", policy" : ", expiration")
            << ": the fresh requests answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - back)
                   .count()
            << " ms after the daemon's start\n";
  EXPECT_EQ(replies, (std::map<std::string, std::string>{{"fresh-open", "OK"},
                                                         {"fresh-version", "v2.5.1\n"}}))
      << daemon_->Output();
  auto late = client_->WaitReply(1s);
  EXPECT_FALSE(late.has_value()) << "a stale request was answered: "
                                 << late->correlation_id.value_or("none") << " " << late->body;
  EXPECT_EQ(drawer_->Written().substr(written_before), kOpenCommand)
      << "the drawer got other than the one fresh open command";
  for (const auto& queue : {BoxQueue(), DrawerQueue()}) {
    auto left = client_->Inspect(queue);
    ASSERT_TRUE(left.has_value()) << left.error().text();
    EXPECT_EQ(left->messages, 0u) << queue;
  }
  EXPECT_EQ(daemon_->Count("Request on queue"), 0) << daemon_->Output();
  ASSERT_NO_FATAL_FAILURE(Stop());
  (void)client_->DeleteQueue(BoxQueue());
  (void)client_->DeleteQueue(DrawerQueue());
}

// The operator's policy: message-ttl on the box's queues, which the daemon
// still declares and serves, of either type.
TEST_F(RequestsWhileAway, APolicysTimeToLiveDropsWhatWaitedLonger) {
  for (const char* type : {"classic", "quorum"}) {
    SCOPED_TRACE(type);
    ASSERT_NO_FATAL_FAILURE(AwayAndBack(type, Expiry::Policy));
  }
}

// The back end's own: the "expiration" of each request, without a policy.
TEST_F(RequestsWhileAway, ARequestsExpirationDropsItOnceItHasWaitedThatLong) {
  for (const char* type : {"classic", "quorum"}) {
    SCOPED_TRACE(type);
    ASSERT_NO_FATAL_FAILURE(AwayAndBack(type, Expiry::Expiration));
  }
}

}  // namespace
