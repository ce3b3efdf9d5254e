// A fixture for queue-service tests: a connection of the program to the
// private broker, a test client playing the back end, services that run in
// threads of their own and are stopped at the end, and the queues to delete.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/env.h"
#include "rabbitmq/connection.h"
#include "support/amqp_client.h"
#include "support/broker.h"
#include "support/log_capture.h"

namespace rabbitmq_test {

using namespace std::chrono_literals;
using testing_support::LogCapture;

// What a reply carries besides its body, by how its request went: a
// success, content type and correlation id alone; a failure, its reason in
// "kavlo-error" and, when given, the bytes sent in "kavlo-bytes-sent".
struct ReplyHeaders {
  std::vector<std::string> properties;
  std::map<std::string, std::string> strings;
  std::map<std::string, std::int64_t> ints;
};
inline ReplyHeaders ExpectedReplyHeaders(const std::optional<std::string>& error,
                                         const std::optional<std::int64_t>& bytesSent) {
  if (!error) return {{"content_type", "correlation_id"}, {}, {}};
  ReplyHeaders want{{"content_type", "headers", "correlation_id"}, {{"kavlo-error", *error}}, {}};
  if (bytesSent) want.ints["kavlo-bytes-sent"] = *bytesSent;
  return want;
}

// The retry delay of these tests: every heal takes a few of them.
inline constexpr auto kDelay = 300ms;

// The ids of this process's threads.
inline std::set<int> ThreadIds() {
  std::set<int> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::stoi(e->d_name));
    }
    closedir(d);
  }
  return ids;
}

// How often the given threads have gone to sleep and been woken since they
// started (their voluntary context switches).
inline long Wakeups(const std::set<int>& threads) {
  long total = 0;
  for (int id : threads) {
    std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

class ServiceTest : public testing_support::BrokerTest {
 protected:
  struct Service {
    std::string queue;
    common::Context stop = common::Context::Background();
    std::shared_ptr<std::atomic<bool>> returned = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };

  void SetUp() override {
    BrokerTest::SetUp();
    if (HasFatalFailure()) return;
    common::env::Set("KAVLO_RETRY_DELAY_MS", std::to_string(kDelay.count()));
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    auto conn = rabbitmq::Dial(broker().amqp_url());
    ASSERT_TRUE(conn) << conn.error().text();
    conn_ = *conn;
  }

  void TearDown() override {
    for (auto& s : services_) s->stop.Cancel();
    for (auto& s : services_) {
      if (s->thread.joinable()) s->thread.join();
    }
    if (client_ || Reconnect().has_value()) {
      for (const auto& q : queues_) (void)client_->DeleteQueue(q);
    }
  }

  // (Re)connects the test client, e.g. after the broker dropped it.
  common::Status Reconnect() {
    client_.reset();
    auto client = testing_support::AmqpClient::Connect(broker().amqp_url());
    if (!client) return common::Fail(client.error());
    client_ = std::move(*client);
    return common::Ok();
  }

  std::string NewQueue(const std::string& stem) {
    queues_.push_back(UniqueQueue(stem));
    return queues_.back();
  }

  // Runs Serve for `queue` in a thread of its own until the test ends.
  Service& StartService(const std::string& queue, rabbitmq::Handler handler) {
    auto s = std::make_unique<Service>();
    s->queue = queue;
    s->stop = common::Context::Background();
    Service& ref = *s;
    ref.thread =
        std::thread([conn = conn_, queue, handler, stop = ref.stop, returned = ref.returned] {
          conn->Serve(queue, handler, stop);
          returned->store(true);
        });
    services_.push_back(std::move(s));
    return ref;
  }

  // Waits until the service's consumer is registered on the broker.
  bool WaitServed(const std::string& queue, std::chrono::milliseconds timeout = 40 * kDelay) {
    return testing_support::Eventually(
        [&] {
          auto counts = client_->Inspect(queue);
          return counts && counts->consumers == 1;
        },
        timeout);
  }

  // Sends `body` until a reply comes (each try waits `each`), reconnecting
  // the test client whenever the broker dropped it.
  common::Result<testing_support::AmqpReply> CallUntilAnswered(
      const std::string& queue, const std::string& body, std::chrono::milliseconds timeout,
      std::chrono::milliseconds each = 1000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last = "no try";
    while (std::chrono::steady_clock::now() < deadline) {
      if (!client_ && !Reconnect()) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      testing_support::RequestOptions options;
      options.timeout = each;
      auto reply = client_->Call(queue, body, options);
      if (reply) return reply;
      last = reply.error().text();
      // A dropped client cannot tell; start afresh.
      client_.reset();
    }
    return common::Fail("no answer: " + last);
  }

  LogCapture log_;
  std::unique_ptr<testing_support::AmqpClient> client_;
  std::shared_ptr<rabbitmq::Connection> conn_;
  std::vector<std::unique_ptr<Service>> services_;
  std::vector<std::string> queues_;
};

}  // namespace rabbitmq_test
