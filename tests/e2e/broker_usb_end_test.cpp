// Every end of the daemon lets the request being carried out finish: the job
// comes out once, the requester gets its reply and the broker holds nothing
// for the next daemon to carry out again. The built daemon with an emulated
// printer that takes its time, the private broker and the fake back end.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <set>

#include "usb_box.h"

namespace {

using namespace std::chrono_literals;
using namespace usb_box;

// The daemon's bound on the wait for running requests, shortened so the
// case of a printer that never finishes takes seconds.
constexpr const char* kStopWaitMs = "3000";

class Ends : public UsbBox {
 protected:
  // Starts an enrolled box with its printer, holds the printer's writes and
  // sends one job; returns once the job's transfer is waiting at the
  // printer.
  emu::EmulatedDevice& JobInFlight(const std::string& job) {
    auto& printer = RunWithRegisteredPrinter({{"KAVLO_STOP_WAIT_MS", kStopWaitMs}});
    EXPECT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();
    auto client = AmqpClient::Connect(broker().amqp_url());
    EXPECT_TRUE(client.has_value()) << client.error().text();
    client_ = std::move(*client);
    printer.HoldWrites(true);
    testing_support::RequestOptions options;
    options.correlation_id = "job-1";
    EXPECT_TRUE(client_->Send(Queue("04b8:0202"), job, options));
    EXPECT_TRUE(Eventually([&] { return printer.OpenTransfers() == 1; }, kWait, 10ms))
        << daemon_->Output();
    return printer;
  }

  // What the broker holds of the printer's queue once the daemon is gone:
  // a request still unacknowledged would be ready again by then.
  std::uint32_t Left() {
    auto counts = client_->Inspect(Queue("04b8:0202"));
    EXPECT_TRUE(counts.has_value()) << counts.error().text();
    return counts ? counts->messages : 0;
  }

  std::unique_ptr<AmqpClient> client_;
};

TEST_F(Ends, TheJobBeingPrintedFinishesRepliesAndIsAcknowledged) {
  struct Case {
    const char* name;
    std::function<void()> end;
    int status;
  };
  const Case cases[] = {
      {"SIGINT", [this] { daemon_->Signal(SIGINT); }, 0},
      {"SIGTERM", [this] { daemon_->Signal(SIGTERM); }, 0},
      {"back end down",
       [this] { backend_.On("GET", "/health", Answer::Json(503, R"({"status":"down"})")); }, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = std::string("a receipt cut by nothing: ") + c.name + "\n";
    auto& printer = JobInFlight(job);
    if (HasFailure()) return;
    c.end();
    // The end waits for the printer.
    EXPECT_FALSE(daemon_->WaitExit(500ms).has_value()) << daemon_->Output();
    printer.HoldWrites(false);

    auto reply = client_->WaitReply(kWait, std::string("job-1"));
    ASSERT_TRUE(reply.has_value()) << reply.error().text() << daemon_->Output();
    EXPECT_EQ(reply->body, "OK");
    EXPECT_EQ(daemon_->WaitExit(kWait), c.status) << daemon_->Output();
    EXPECT_EQ(printer.Writes(), std::vector<std::string>{job});
    EXPECT_EQ(Left(), 0u);

    // The next case starts afresh with a new printer and daemon.
    daemon_.reset();
    bed_.Unplug(printer);
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
  }
}

TEST_F(Ends, AJobThatNeverFinishesIsLeftForTheNextDaemon) {
  const std::string job = "a receipt on a jammed printer\n";
  auto& printer = JobInFlight(job);
  ASSERT_FALSE(HasFailure());
  daemon_->Signal(SIGINT);
  // Within the bound, not held by the printer.
  ASSERT_EQ(daemon_->WaitExit(10s), 0) << daemon_->Output();
  EXPECT_TRUE(printer.Writes().empty());
  // The broker requeues what a closed connection left unacknowledged once
  // it has noticed the close, which may come a moment after the exit.
  EXPECT_TRUE(Eventually([&] { return Left() == 1u; }, kWait, 50ms)) << "the request was lost";

  // The printer is switched off and on to clear the jam, and the box
  // restarted: the job comes out once.
  bed_.Unplug(printer);
  auto& cleared = bed_.Plug(emu::ReceiptPrinter());
  Run({{"KAVLO_STOP_WAIT_MS", kStopWaitMs}});
  auto reply = client_->WaitReply(kWait, std::string("job-1"));
  ASSERT_TRUE(reply.has_value()) << reply.error().text() << daemon_->Output();
  EXPECT_EQ(reply->body, "OK");
  EXPECT_EQ(cleared.Writes(), std::vector<std::string>{job});
  EXPECT_TRUE(printer.Writes().empty());
}

TEST_F(Ends, ASecondSignalEndsAtOnce) {
  // An orderly end would wait a minute for the jammed printer.
  auto& printer = RunWithRegisteredPrinter({{"KAVLO_STOP_WAIT_MS", "60000"}});
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  printer.HoldWrites(true);
  const auto sent = (*client)->Send(Queue("04b8:0202"), "held\n");
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  ASSERT_TRUE(Eventually([&] { return printer.OpenTransfers() == 1; }, kWait, 10ms));
  daemon_->Signal(SIGTERM);
  EXPECT_FALSE(daemon_->WaitExit(300ms).has_value());
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(20s), 0) << daemon_->Output();
  EXPECT_TRUE(printer.Writes().empty());
  EXPECT_EQ(daemon_->Count("Close uevent monitoring...\n"), 1) << daemon_->Output();
  // The request left for the next daemon is named.
  EXPECT_EQ(daemon_->Count("Request " + *sent + " on queue " + Queue("04b8:0202") + " cut off"), 1)
      << daemon_->Output();
}

// The local ports of the daemon's TCP connections to `port`, as ss lists
// them.
std::set<std::string> ConnectionsTo(pid_t pid, int port) {
  std::set<std::string> ports;
  const std::string command = "ss -Htnp state all dst :" + std::to_string(port);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return ports;
  char line[1024];
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string row = line;
    if (row.find(owner) == std::string::npos) continue;
    // State, Recv-Q, Send-Q, then the local address:port.
    char local[256] = {};
    if (std::sscanf(line, "%*s %*s %*s %255s", local) == 1) ports.insert(local);
  }
  ::pclose(out);
  return ports;
}

// A signal that comes once the end has stopped every worker, while the
// broker link waits for a dial to a broker that does not answer (up to the
// dial's bound of 30 s): the second one leaves at once there too.
TEST_F(Ends, ASecondSignalDuringTheTearDownLeavesAtOnce) {
  WriteEnrolledConfig();
  Run();
  ASSERT_TRUE(Served(kavlo_id_ + "-kavlo")) << daemon_->Output();
  const auto before = ConnectionsTo(daemon_->pid(), broker().amqp_port());
  ASSERT_FALSE(before.empty()) << "ss lists no connection of the daemon to the broker";
  ASSERT_TRUE(broker().Pause());
  struct Resume {
    const testing_support::Broker& broker;
    ~Resume() { (void)broker.Resume(); }
  } resume{broker()};
  // The link is lost once two heartbeats (10 s each) are missed; the next
  // dial connects to the frozen broker and waits for its greeting.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& port : ConnectionsTo(daemon_->pid(), broker().amqp_port())) {
          if (before.count(port) == 0) return true;
        }
        return false;
      },
      60s, 200ms))
      << daemon_->Output();

  daemon_->Signal(SIGINT);
  EXPECT_FALSE(daemon_->WaitExit(1s).has_value()) << "the dial was not waited for";
  const auto second = std::chrono::steady_clock::now();
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->WaitExit(20s), 0) << daemon_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 2s) << daemon_->Output();
  EXPECT_EQ(daemon_->Count("Close uevent monitoring...\n"), 1) << daemon_->Output();
}

}  // namespace
