// What the back end is told of a box's peripherals, and what their queues
// answer, across unplugs and restarts of the daemon.
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "e2e/usb_box.h"

namespace usb_box {
namespace {

// The status of the last update the back end got for a peripheral.
std::string LastStatus(const std::vector<RecordedRequest>& updates) {
  if (updates.empty()) return "none";
  const std::string& body = updates.back().body;
  if (body.find("\"UNAVAILABLE\"") != std::string::npos) return "UNAVAILABLE";
  if (body.find("\"AVAILABLE\"") != std::string::npos) return "AVAILABLE";
  return body;
}

class PeripheralStatus : public UsbBox {
 protected:
  void AnswerUpdates(const std::string& vidpid, Answer answer) {
    backend_.On("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue(vidpid), answer);
  }
  bool WaitForStatus(const std::string& vidpid, const std::string& status) {
    return Eventually([&] { return LastStatus(Updates(vidpid)) == status; }, kWait);
  }
  // Sends "open" to the drawer's queue until it answers "OK" or `bound`
  // passes; the last answer and how long it took.
  std::pair<std::string, std::chrono::milliseconds> OpenWithin(AmqpClient& client,
                                                               std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    while (answer != "OK" && std::chrono::steady_clock::now() - start < bound) {
      auto opened = client.Call(Queue("1a86:7584"), "open");
      EXPECT_TRUE(opened.has_value()) << opened.error().text();
      if (!opened) break;
      answer = opened->body;
      if (answer != "OK") std::this_thread::sleep_for(20ms);
    }
    return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)};
  }
};

// A registered drawer that is away when the box starts: the back end learns
// it is away, and its queue answers at once; an "open" sent meanwhile is not
// carried out when the drawer comes back.
TEST_F(PeripheralStatus, ARegisteredDrawerAwayAtTheStartIsUnavailableAndItsQueueAnswers) {
  WriteEnrolledConfig("04b80202,1a867584");
  AnswerUpdates("04b8:0202", Answer::Json(200, "{}"));
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  bed_.Plug(emu::ReceiptPrinter());
  Run();
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  ASSERT_TRUE(WaitForStatus("1a86:7584", "UNAVAILABLE")) << daemon_->Output();
  ASSERT_TRUE(WaitForStatus("04b8:0202", "AVAILABLE")) << daemon_->Output();

  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto opened = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->body, "");
  EXPECT_TRUE(daemon_->WaitFor("peripheral 1a86:7584 not found", kWait)) << daemon_->Output();

  auto& drawer = bed_.Plug(emu::CashDrawer());
  ASSERT_TRUE(WaitForStatus("1a86:7584", "AVAILABLE")) << daemon_->Output();
  auto now = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(now.has_value()) << now.error().text();
  EXPECT_EQ(now->body, "OK") << daemon_->Output();
  EXPECT_EQ(drawer.Written(), "\x5e\x48\x48") << "the earlier open was carried out late";
}

// The drawer goes while the back end is away: the update fails, the daemon
// ends with 42; the next daemon tells the back end.
TEST_F(PeripheralStatus, AnUnavailableTheBackEndMissedIsToldByTheNextDaemon) {
  WriteEnrolledConfig("1a867584");
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  auto& drawer = bed_.Plug(emu::CashDrawer());
  Run();
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  ASSERT_TRUE(WaitForStatus("1a86:7584", "AVAILABLE")) << daemon_->Output();

  AnswerUpdates("1a86:7584", Answer::Json(503, R"({"error":"down"})"));
  const std::size_t before = Updates("1a86:7584").size();
  bed_.Unplug(drawer);
  ASSERT_TRUE(backend_.WaitForRequests(
      "PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("1a86:7584"), before + 1, kWait))
      << daemon_->Output();
  backend_.On("GET", "/health", Answer::Json(503, R"({"status":"DOWN"})"));
  EXPECT_EQ(daemon_->WaitExit(kWait), 42) << daemon_->Output();

  backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  backend_.ClearRequests();
  Run();
  ASSERT_TRUE(WaitForStatus("1a86:7584", "UNAVAILABLE")) << daemon_->Output();
}

// An unsupported device is registered and reported like any other, by the
// same rule: gone, and back again.
TEST_F(PeripheralStatus, AnUnsupportedDeviceIsReportedGoneAndBackAgain) {
  WriteEnrolledConfig();
  AnswerUpdates("0416:5011", Answer::Json(200, "{}"));
  const auto model = [] {
    auto m = emu::ReceiptPrinter();
    m.vendor = 0x0416;
    m.product = 0x5011;
    return m;
  }();
  auto* old = &bed_.Plug(model);
  Run();
  ASSERT_TRUE(WaitForStatus("0416:5011", "AVAILABLE")) << daemon_->Output();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bed_.Unplug(*old);
    ASSERT_TRUE(WaitForStatus("0416:5011", "UNAVAILABLE")) << daemon_->Output();
    old = &bed_.Plug(model);
    ASSERT_TRUE(WaitForStatus("0416:5011", "AVAILABLE")) << daemon_->Output();
  }
}

// A back end that does not answer the status updates holds up nothing but
// their sender: a drawer switched off and on opens again after a poll or
// two.
TEST_F(PeripheralStatus, ABackEndThatHangsOnUpdatesHoldsUpNeitherUsbNorRequests) {
  WriteEnrolledConfig("1a867584");
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  auto* drawer = &bed_.Plug(emu::CashDrawer());
  Run({{"KAVLO_USB_POLL_MS", "1000"}});
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  ASSERT_TRUE(WaitForStatus("1a86:7584", "AVAILABLE")) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();

  AnswerUpdates("1a86:7584", Answer::Hang());
  const std::size_t before = Updates("1a86:7584").size();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bed_.Unplug(*drawer);
    if (round == 0) {
      // The UNAVAILABLE is on its way to a back end that never answers.
      ASSERT_TRUE(backend_.WaitForRequests(
          "PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("1a86:7584"), before + 1, kWait))
          << daemon_->Output();
    }
    drawer = &bed_.Plug(emu::CashDrawer());
    const auto [answer, waited] = OpenWithin(**client, 5s);
    std::printf("round %d: opened %lld ms after the replug (poll 1000 ms)\n", round,
                static_cast<long long>(waited.count()));
    // Two polls, and room for a loaded machine.
    EXPECT_EQ(answer, "OK") << daemon_->Output();
    EXPECT_LT(waited, 3s) << daemon_->Output();
  }
}

// A registration the back end did not accept leaves the peripheral
// unregistered: "kavlo.conf" does not list it and it is sent again on a
// later pass, until the back end takes it.
TEST_F(PeripheralStatus, ARefusedRegistrationIsSentAgainAndWrittenOnlyOnceTaken) {
  WriteEnrolledConfig();
  const std::string create = "/kavlos/" + kavlo_id_ + "/peripherals";
  backend_.On("POST", create, Answer::Json(500, R"({"error":"database unavailable"})"));
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  bed_.Plug(emu::CashDrawer());
  Run();
  ASSERT_TRUE(backend_.WaitForRequests("POST", create, 3, kWait)) << daemon_->Output();
  EXPECT_EQ(dir_.Read("kavlo.conf").find("1a867584"), std::string::npos) << dir_.Read("kavlo.conf");
  EXPECT_TRUE(Updates("1a86:7584").empty()) << "a status for a peripheral the back end refused";

  backend_.On("POST", create,
              Answer::Json(201, R"({"kavloPeripheralUid":")" + Queue("1a86:7584") + R"("})"));
  ASSERT_TRUE(WaitForStatus("1a86:7584", "AVAILABLE")) << daemon_->Output();
  EXPECT_NE(dir_.Read("kavlo.conf").find("KAVLO_PERIPHERALS=1a867584"), std::string::npos)
      << dir_.Read("kavlo.conf");
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
}

// A peripheral's queue that exists with other arguments (here not durable,
// as a queue of the other type would be refused too) is said once, tried
// again at the retry pace on the same thread, and served once the operator
// has deleted it.
TEST_F(PeripheralStatus, AQueueThatCannotBeDeclaredIsSaidOnceAndServedOnceDeleted) {
  WriteEnrolledConfig("1a867584");
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  ASSERT_TRUE((*client)->DeclareQueue(Queue("1a86:7584"), {}, /*durable=*/false));
  bed_.Plug(emu::CashDrawer());
  Run();
  ASSERT_TRUE(daemon_->WaitFor("Failed to declare a queue", kWait)) << daemon_->Output();
  ASSERT_TRUE(Served(kavlo_id_ + "-kavlo")) << daemon_->Output();
  const std::size_t threads = Threads();
  // Passes every 200 ms, retries every 300 ms or so.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(daemon_->Count("Failed to declare a queue"), 1) << daemon_->Output();
  EXPECT_EQ(Threads(), threads) << "a thread per try";

  ASSERT_TRUE((*client)->DeleteQueue(Queue("1a86:7584")));
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  auto opened = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->body, "OK") << daemon_->Output();
}

// With the default poll of 5 s, the kernel's device events make the box
// notice a drawer at once: plugged in, it opens within 2 s; pulled out, the
// back end hears of it within 2 s; four times in a row.
TEST_F(PeripheralStatus, ADrawerIsNoticedWhenPluggedAndWhenPulledWithoutWaitingForThePoll) {
  WriteEnrolledConfig("1a867584");
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  Run({{"KAVLO_USB_POLL_MS", "5000"}});
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  ASSERT_TRUE(WaitForStatus("1a86:7584", "UNAVAILABLE")) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  EXPECT_EQ(daemon_->Count("USB device events cannot be received"), 0) << daemon_->Output();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto& drawer = bed_.Plug(emu::CashDrawer());
    const auto [answer, served] = OpenWithin(**client, 2s);
    EXPECT_EQ(answer, "OK") << daemon_->Output();

    bed_.Unplug(drawer);
    const auto pulled = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        Eventually([&] { return LastStatus(Updates("1a86:7584")) == "UNAVAILABLE"; }, 2s, 10ms))
        << daemon_->Output();
    const auto told = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pulled);
    std::printf("round %d: opened %lld ms after the plug, UNAVAILABLE %lld ms after the unplug\n",
                round, static_cast<long long>(served.count()),
                static_cast<long long>(told.count()));
  }
}

// A drawer switched off and on between two polls is served again after the
// next poll; requests meanwhile fail with a line of their own, never with a
// run of errors from the old handle.
TEST_F(PeripheralStatus, ADrawerSwitchedOffAndOnIsServedAgainAfterOnePoll) {
  WriteEnrolledConfig("1a867584");
  AnswerUpdates("1a86:7584", Answer::Json(200, "{}"));
  auto* drawer = &bed_.Plug(emu::CashDrawer());
  Run({{"KAVLO_USB_POLL_MS", "1000"}});
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto first = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_EQ(first->body, "OK") << daemon_->Output();

  bed_.Unplug(*drawer);
  drawer = &bed_.Plug(emu::CashDrawer());
  const auto back = std::chrono::steady_clock::now();
  int failed = 0;
  for (;;) {
    auto answer = (*client)->Call(Queue("1a86:7584"), "open");
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    if (answer->body == "OK") break;
    ++failed;
    ASSERT_LT(std::chrono::steady_clock::now() - back, kWait) << daemon_->Output();
    std::this_thread::sleep_for(20ms);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - back);
  std::printf("served again %lld ms after the replug (poll 1000 ms), %d requests failed\n",
              static_cast<long long>(waited.count()), failed);
  EXPECT_EQ(drawer->Written(), "\x5e\x48\x48");
  EXPECT_LE(daemon_->Count("NO_DEVICE"), 1) << daemon_->Output();
}

}  // namespace
}  // namespace usb_box
