// The whole daemon as a shop meets it: the built binary with the fake back
// end, the private broker and emulated USB devices, driven through the
// broker as the back end drives a box.
#include <gtest/gtest.h>

#include <thread>

#include "usb_box.h"

namespace {

using namespace std::chrono_literals;
using namespace usb_box;

TEST_F(UsbBox, FreshBoxEnrolsPrintsItsCodeAndServesItsPeripherals) {
  // The code stays pending until someone has read it off the receipt: the
  // back end activates the box only once the receipt is out.
  AnswerAsForAFreshBox("K7Q4");
  const std::string token_path = "/kavlos/" + kavlo_id_;
  backend_.On("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("04b8:0202"),
              Answer::Json(200, "{}"));
  backend_.On("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("1a86:7584"),
              Answer::Json(200, "{}"));
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto& drawer = bed_.Plug(emu::CashDrawer());
  Run();

  // The activation receipt, once, on the printer, while the code is pending.
  const std::string receipt = peripheral::escpos::ActivationCodeReceipt("K7Q4");
  ASSERT_TRUE(printer.WaitForWritten(receipt.size(), kWait)) << daemon_->Output();
  EXPECT_EQ(printer.Written(), receipt);
  ASSERT_TRUE(daemon_->WaitFor("authorization_pending", kWait));
  backend_.On(
      "POST", token_path,
      Answer::Json(200, R"({"connectionString":")" + broker().amqp_url() +
                            R"(","kavloToken":"tok-1","kavloUid":")" + kavlo_id_ + R"("})"));

  // Activated: token, broker, box queue, then each peripheral registered and
  // served, its details sent.
  ASSERT_TRUE(Served(kavlo_id_ + "-kavlo")) << daemon_->Output();
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();
  ASSERT_TRUE(Served(Queue("1a86:7584"))) << daemon_->Output();
  EXPECT_EQ(printer.Written(), receipt) << "the code was printed more than once";
  EXPECT_EQ(backend_.Count("POST", "/kavlos"), 1u);
  const auto registered = backend_.Requests("POST", "/kavlos/" + kavlo_id_ + "/peripherals");
  EXPECT_EQ(registered.size(), 2u);
  for (const auto& r : registered) EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  ASSERT_TRUE(Eventually(
      [&] {
        return dir_.Read("kavlo.conf").find("KAVLO_PERIPHERALS=") != std::string::npos &&
               dir_.Read("kavlo.conf").find("04b80202") != std::string::npos &&
               dir_.Read("kavlo.conf").find("1a867584") != std::string::npos;
      },
      kWait, 50ms))
      << dir_.Read("kavlo.conf");

  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto version = (*client)->Call(kavlo_id_ + "-kavlo", "version");
  ASSERT_TRUE(version.has_value()) << version.error().text();
  EXPECT_EQ(version->body, "v2.5.1\n");

  auto opened = (*client)->Call(Queue("1a86:7584"), "open");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->body, "OK");
  EXPECT_EQ(drawer.Written(), "\x5e\x48\x48");
  drawer.QueueInPacket(std::string("\x80\x00", 2));
  auto status = (*client)->Call(Queue("1a86:7584"), "status");
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->body, "open");

  const std::string job = "receipt body \x1b\x40 with ESC/POS bytes\n";
  auto printed = (*client)->Call(Queue("04b8:0202"), job);
  ASSERT_TRUE(printed.has_value()) << printed.error().text();
  EXPECT_EQ(printed->body, "OK");
  EXPECT_EQ(printer.Written(), receipt + job);

  // Unplugged: the back end learns that the printer is gone.
  bed_.Unplug(printer);
  ASSERT_TRUE(Eventually(
      [&] {
        const auto updates = Updates("04b8:0202");
        return !updates.empty() && updates.back().body.find("\"UNAVAILABLE\"") != std::string::npos;
      },
      kWait, 50ms))
      << daemon_->Output();
  auto gone = (*client)->Call(Queue("04b8:0202"), "hello");
  ASSERT_TRUE(gone.has_value()) << gone.error().text();
  EXPECT_EQ(gone->body, "");
  EXPECT_FALSE(daemon_->WaitExit(0ms).has_value());
}

TEST_F(UsbBox, EnrolledBoxGoesStraightToTheBrokerAndPrintsNoCode) {
  auto& printer = RunWithRegisteredPrinter();
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();

  // An unsupported printer gets the notice on the receipt printer; as a
  // listed device it is registered and served all the same.
  auto& unsupported = bed_.Plug([] {
    auto model = emu::ReceiptPrinter();
    model.vendor = 0x0416;
    model.product = 0x5011;
    return model;
  }());
  peripheral::Peripheral old;
  old.VendorId = "0416";
  old.ProductId = "5011";
  old.Name = "Old printer";
  old.Type = "REGULAR_PRINTER";
  const std::string notice = peripheral::escpos::UnsupportedPeripheralReceipt(old);
  ASSERT_TRUE(printer.WaitForWritten(notice.size(), kWait)) << daemon_->Output();
  EXPECT_EQ(printer.Written(), notice);
  EXPECT_EQ(unsupported.Written(), "");
  ASSERT_TRUE(Served(Queue("0416:5011"))) << daemon_->Output();

  // Already listed in "kavlo.conf": not registered again.
  const auto registered = backend_.Requests("POST", "/kavlos/" + kavlo_id_ + "/peripherals");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_NE(registered[0].body.find(Queue("0416:5011")), std::string::npos);
  EXPECT_EQ(backend_.Count("POST", "/kavlos/" + kavlo_id_), 0u) << "the token endpoint was polled";
  EXPECT_EQ(backend_.Count("POST", "/kavlos"), 0u);
  EXPECT_EQ(daemon_->Count("authorization_pending"), 0);
}

TEST_F(UsbBox, PrintJobInFlightWhenTheLinkIsLostIsPrintedOnce) {
  auto& printer = RunWithRegisteredPrinter();
  ASSERT_TRUE(Served(Queue("04b8:0202"))) << daemon_->Output();

  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();
  // The daemon's link, found before the job: while the printer holds the
  // job, closing it must take one broker command, which on a loaded
  // machine takes seconds.
  auto links = broker().ConnectionsExcept((*client)->local_port());
  ASSERT_TRUE(links.has_value()) << links.error().text();
  // The printer takes the job only once the daemon's link is gone, so the
  // reply and the acknowledgement cannot go out after it is printed. The
  // daemon gives a job 10 s and a second per 4 KB to be taken: a receipt of
  // 40 KB leaves that close 20 s.
  printer.HoldWrites(true);
  testing_support::RequestOptions options;
  options.correlation_id = "job-1";
  std::string job;
  while (job.size() < 40 * 1024) job += "a receipt that must come out once\n";
  ASSERT_TRUE((*client)->Send(Queue("04b8:0202"), job, options));
  ASSERT_TRUE(Eventually([&] { return printer.OpenTransfers() >= 1; }, kWait, 20ms));
  ASSERT_TRUE(broker().CloseConnections(*links));
  printer.HoldWrites(false);

  auto reply = (*client)->WaitReply(kWait, std::string("job-1"));
  ASSERT_TRUE(reply.has_value()) << reply.error().text() << daemon_->Output();
  EXPECT_EQ(reply->body, "OK") << daemon_->Output();
  EXPECT_TRUE(daemon_->WaitFor("Request job-1 on queue " + Queue("04b8:0202") +
                                   " was carried out before; its reply is sent again",
                               kWait))
      << daemon_->Output();
  EXPECT_EQ(printer.Written(), job) << "the job printed once, whole";
}

TEST_F(UsbBox, BackEndGarbageLeavesTheDaemonUpAndItsEnrolmentIntact) {
  WriteEnrolledConfig();
  const std::string enrolled = dir_.Read("kavlo.conf");
  backend_.On("POST", "/kavlos/" + kavlo_id_ + "/peripherals",
              Answer::Text(200, "text/html", "<html>\x01\xff not json"));
  backend_.On("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("04b8:0202"),
              Answer::Text(500, "application/json", "{\"truncated"));
  bed_.Plug(emu::ReceiptPrinter());
  Run();
  ASSERT_TRUE(Served(kavlo_id_ + "-kavlo")) << daemon_->Output();
  // Several passes, each trying to register the printer and failing.
  ASSERT_TRUE(backend_.WaitForRequests("POST", "/kavlos/" + kavlo_id_ + "/peripherals", 4, kWait))
      << daemon_->Output();
  EXPECT_FALSE(daemon_->WaitExit(0ms).has_value()) << daemon_->Output();
  EXPECT_EQ(dir_.Read("kavlo.conf"), enrolled);
  EXPECT_EQ(daemon_->Count("Open queue: " + Queue("04b8:0202")), 0);
}

TEST_F(UsbBox, ABadCatalogueEndsTheProcessWithStatusOne) {
  WriteEnrolledConfig();
  // A catalogue that does not decode ends the process before any pass can
  // end it another way.
  dir_.Write("allowed_peripherals.yaml", "cashdrawers: {vidpid: 1}\n");
  Run();
  ASSERT_EQ(daemon_->WaitExit(kWait), 1) << daemon_->Output();
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::usb::EnsurePreloaded(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
