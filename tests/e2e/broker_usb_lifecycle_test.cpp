// A box through months of use: printers switched off every night, a paper
// jam, a line to the back end that drops. The built daemon with emulated
// devices, the private broker and the fake back end.
#include <gtest/gtest.h>

#include <thread>

#include "usb_box.h"

namespace {

using namespace std::chrono_literals;
using namespace usb_box;

// Twelve unplug and plug rounds go through one running daemon. Queue, consumer and thread counts
// are compared with their state after the first plug, so anything set up again per plug shows as
// growth.
TEST_F(UsbBox, ReplugsKeepOneServicePerQueueAndTheThreadsFlat) {
  // The drawer is listed as registered in the config before the daemon starts, which is why the
  // count of registration POSTs at the end must be zero.
  WriteEnrolledConfig("1a867584");
  const std::string drawerPath = "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("1a86:7584");
  backend_.On("PUT", drawerPath, Answer::Json(200, "{}"));
  auto* drawer = &bed_.Plug(emu::CashDrawer());
  Run();
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto opened = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  ASSERT_EQ(opened->body, "OK");
  // Taken after a request has been answered, so the threads that serve the drawer's queue are
  // already in the baseline.
  const std::size_t threads = Threads();

  constexpr int kReplugs = 12;
  // The first plug sends one PUT and each round adds two: round 1 waits for 2 and then 3, round 12
  // for 24 and then 25. Waiting after each step keeps an unplug and the next plug from falling
  // together, and the exact match also fails on a surplus PUT.
  for (int i = 1; i <= kReplugs; ++i) {
    bed_.Unplug(*drawer);
    ASSERT_TRUE(
        Eventually([&] { return backend_.Count("PUT", drawerPath) == 2u * i; }, kWait, 20ms))
        << "replug " << i << "\n"
        << daemon_->Output();
    drawer = &bed_.Plug(emu::CashDrawer());
    ASSERT_TRUE(
        Eventually([&] { return backend_.Count("PUT", drawerPath) == 2u * i + 1; }, kWait, 20ms))
        << "replug " << i << "\n"
        << daemon_->Output();
  }
  // The back end saw every change, the last one "AVAILABLE".
  const auto updates = Updates("1a86:7584");
  ASSERT_EQ(updates.size(), 2u * kReplugs + 1);
  EXPECT_NE(updates.back().body.find("\"AVAILABLE\""), std::string::npos);
  EXPECT_NE(updates[updates.size() - 2].body.find("\"UNAVAILABLE\""), std::string::npos);

  // The service set up at the start serves the device plugged in last.
  auto again = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, "OK");
  // `drawer` now points to the last device plugged in, so the open sent before the replugs is not
  // in its bytes.
  EXPECT_EQ(drawer->Written(), "\x5e\x48\x48");
  // Queued before the call, because the call blocks until the reply and the daemon needs this
  // packet to answer; the zero byte reads as "closed".
  drawer->QueueInPacket(std::string(1, '\0'));
  auto status = (*client)->Call(Queue("1a86:7584"), "status");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->body, "closed");

  EXPECT_EQ(daemon_->Count("Open queue: " + Queue("1a86:7584")), 1) << daemon_->Output();
  auto counts = (*client)->Inspect(Queue("1a86:7584"));
  ASSERT_TRUE(counts.has_value()) << counts.error().text();
  EXPECT_EQ(counts->consumers, 1u);
  EXPECT_EQ(Threads(), threads) << "threads grew with the replugs";
  EXPECT_EQ(backend_.Count("POST", "/kavlos/" + kavlo_id_ + "/peripherals"), 0u)
      << "registered again although listed";
}

TEST_F(UsbBox, AStalledActivationReceiptComesOutOnALaterPassOnce) {
  AnswerAsForAFreshBox("K7Q4");
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  // Set before the daemon starts, so that the stall meets the first receipt.
  printer.StallNext();  // the paper jams on the first receipt
  Run();

  const std::string receipt = peripheral::escpos::ActivationCodeReceipt("K7Q4");
  ASSERT_TRUE(printer.WaitForWritten(receipt.size(), kWait)) << daemon_->Output();
  // The wait ends on a byte count, so the comparison is what shows that the stalled attempt left
  // no partial text ahead of the receipt.
  EXPECT_EQ(printer.Written(), receipt);
  EXPECT_GE(daemon_->Count("LIBUSB_TRANSFER_STALL"), 1) << daemon_->Output();
  // Further passes print nothing more.
  ASSERT_TRUE(backend_.WaitForRequests("POST", "/kavlos/" + kavlo_id_, 8, kWait));
  EXPECT_EQ(printer.Written(), receipt);
}

TEST_F(UsbBox, AStatusTheBackEndDidNotTakeIsSentAgain) {
  auto& printer = RunWithRegisteredPrinter();
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();
  const std::string path = "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("04b8:0202");
  // The PUT for the printer's arrival must be in before the 503 answers are queued, or it would
  // use up one of them.
  ASSERT_TRUE(backend_.WaitForRequests("PUT", path, 1, kWait));

  // The back end fails the removal twice, then takes it.
  backend_.Enqueue("PUT", path, Answer::Json(503, R"({"error":"busy"})"));
  backend_.Enqueue("PUT", path, Answer::Json(503, R"({"error":"busy"})"));
  bed_.Unplug(printer);
  // One PUT for the arrival, two refused removals and the one accepted make 4; updates 1 to 3 are
  // therefore the removal.
  ASSERT_TRUE(backend_.WaitForRequests("PUT", path, 4, kWait)) << daemon_->Output();
  const auto updates = Updates("04b8:0202");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NE(updates[i].body.find("\"UNAVAILABLE\""), std::string::npos) << updates[i].body;
  }
  // Taken: not sent again by the passes after it (each begins with the
  // health check).
  const std::size_t passes = backend_.Count("GET", "/health");
  // Three more health checks mean that at least two whole passes have run since the count was
  // taken, each with a chance to send a fifth PUT.
  ASSERT_TRUE(backend_.WaitForRequests("GET", "/health", passes + 3, kWait)) << daemon_->Output();
  EXPECT_EQ(backend_.Count("PUT", path), 4u);
  // Said once while it failed, once when it went through.
  EXPECT_EQ(daemon_->Count("[api][remove] failed to update peripheral 04b8:0202: the back end "
                           "answered status 503"),
            1)
      << daemon_->Output();
  EXPECT_EQ(daemon_->Count("[api][remove] peripheral 04b8:0202 updated after 2 failed attempts"), 1)
      << daemon_->Output();
}

TEST_F(UsbBox, AFailedRequestLeavesALineWithItsQueue) {
  auto& printer = RunWithRegisteredPrinter();
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  printer.StallNext();
  auto failed = (*client)->Call(Queue("04b8:0202"), "jammed");
  // A failed request still gets a reply: the call succeeds, and the empty body is what tells the
  // sender of the failure.
  ASSERT_TRUE(failed.has_value()) << failed.error().text();
  EXPECT_EQ(failed->body, "");
  EXPECT_TRUE(daemon_->WaitFor("Request on queue " + Queue("04b8:0202") + " failed: ", kWait))
      << daemon_->Output();
}

}  // namespace

namespace {

TEST_F(UsbBox, AHaltedPrinterPrintsTheNextJob) {
  auto& printer = RunWithRegisteredPrinter();
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();

  // Unlike a single stall, the halt would fail the second job too if the daemon did not clear it.
  printer.Halt(0x01);  // the paper jams: the endpoint stays halted until cleared
  auto jammed = (*client)->Call(Queue("04b8:0202"), "lost in the jam\n");
  ASSERT_TRUE(jammed.has_value()) << jammed.error().text();
  EXPECT_EQ(jammed->body, "");
  auto next = (*client)->Call(Queue("04b8:0202"), "the next receipt\n");
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(next->body, "OK") << daemon_->Output();
  // Only the second job's text: the jammed one was answered as failed and is not sent again.
  EXPECT_EQ(printer.Written(), "the next receipt\n");
  // Must stop the test on a mismatch, since the next line reads the first element. One clear is
  // enough for both jobs.
  ASSERT_EQ(printer.ClearHalts().size(), 1u);
  EXPECT_EQ(printer.ClearHalts()[0].endpoint, 0x01);
}

TEST_F(UsbBox, AnUnopenableCatalogueDeviceLeavesTheOthersServed) {
  WriteEnrolledConfig("04b80202,1a867584");
  backend_.On("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("04b8:0202"),
              Answer::Json(200, "{}"));
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto& drawer = bed_.Plug(emu::CashDrawer());
  // Done before the daemon starts, so it never gets to open the drawer.
  bed_.SetOpenable(drawer, false);  // a node the udev rule missed
  Run();
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();
  // The address is read from the emulated device, so the expected line follows whatever number the
  // plug gave it.
  const std::string line = "vidpid 1a86:7584 (bus 1 device " + std::to_string(drawer.Address()) +
                           ") cannot be opened: LIBUSB_ERROR_IO";
  ASSERT_TRUE(daemon_->WaitFor(line, kWait)) << daemon_->Output();

  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  for (int i = 0; i < 3; ++i) {  // several polls later
    auto printed = (*client)->Call(Queue("04b8:0202"), "still printing\n");
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    EXPECT_EQ(printed->body, "OK");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(printer.Writes().size(), 3u);
  // A zero wait only asks whether the daemon has exited; no value means that it is still running.
  EXPECT_FALSE(daemon_->WaitExit(0ms).has_value()) << daemon_->Output();
  EXPECT_EQ(daemon_->Count(line), 1) << "logged on every poll";
  // Registered but of no use: its queue answers, as for a drawer away.
  auto refused = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(refused->body, "");
  // The refused open never got as far as claiming the device.
  EXPECT_EQ(drawer.Claims(), 0);
}

}  // namespace
