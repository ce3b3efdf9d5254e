// A receipt printer's state as the till and the shop see it: the built
// daemon serves the printer's queue on the private broker and prints its
// own receipts, with the printer emulated; a printer that cannot print gets
// no job, the till hears the failure, and the page shows why.
#include <chrono>
#include <string>

#include "../stats/http_probe.h"
#include "e2e/usb_box.h"
#include "peripheral/escpos.h"

namespace usb_box {
namespace {

// The status page's body.
std::string Page(int port) {
  return stats_test::BodyOf(
      stats_test::Exchange(port, {"GET / HTTP/1.1\r\nHost: box\r\n\r\n"}, kWait)[0]);
}

TEST_F(UsbBox, APrinterOutOfPaperGetsNoJobAndTheTillHearsIt) {
  const int port = stats_test::FreePort();
  auto& printer =
      RunWithRegisteredPrinter({{"KAVLO_STATUS_ADDR", "127.0.0.1:" + std::to_string(port)}});
  const std::string queue = Queue("04b8:0202");
  ASSERT_TRUE(Served(queue)) << daemon_->Output();
  auto client = AmqpClient::Connect(broker().amqp_url());
  ASSERT_TRUE(client.has_value()) << client.error().text();

  printer.SetPrinterStatus(emu::PaperOutPrinter());
  auto refused = (*client)->Call(queue, "receipt 1\n");
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(refused->body, "");
  // The till hears why, and that nothing was sent: a resend is safe.
  EXPECT_EQ(
      refused->string_headers,
      (std::map<std::string, std::string>{
          {"kavlo-error", "printer 04b8:0202 reports paper out; nothing of the job was sent"}}));
  EXPECT_EQ(refused->int_headers, (std::map<std::string, std::int64_t>{{"kavlo-bytes-sent", 0}}));
  EXPECT_TRUE(daemon_->WaitFor("Request on queue " + queue +
                                   " failed: printer 04b8:0202 reports paper out; nothing of the "
                                   "job was sent",
                               kWait))
      << daemon_->Output();
  EXPECT_EQ(printer.Written(), "");
  EXPECT_NE(Page(port).find("<td>" + queue + "</td><td>Front printer</td><td>paper out</td>"),
            std::string::npos);

  // Paper loaded: the next receipt prints.
  printer.SetPrinterStatus(emu::ReadyPrinter());
  auto printed = (*client)->Call(queue, "receipt 2\n");
  ASSERT_TRUE(printed.has_value()) << printed.error().text();
  EXPECT_EQ(printed->body, "OK");
  EXPECT_EQ(printer.Written(), "receipt 2\n");
  EXPECT_TRUE(printed->string_headers.empty() && printed->int_headers.empty());
  // Confirmed by the printer: once when it was plugged in, then per job.
  EXPECT_EQ(printer.ProcessIdQuestions(), 2);

  // The paper runs out during the next one: its bytes were taken (they
  // print once paper is loaded), the till hears the failure, and nothing is
  // sent again.
  printer.SetPrinterStatusAfterNextWrite(emu::PaperOutPrinter());
  auto cut = (*client)->Call(queue, "receipt 3\n");
  ASSERT_TRUE(cut.has_value()) << cut.error().text();
  EXPECT_EQ(cut->body, "");
  // The printer took it: a resend would print it twice.
  EXPECT_EQ(cut->int_headers, (std::map<std::string, std::int64_t>{{"kavlo-bytes-sent", 10}}));
  EXPECT_EQ(cut->string_headers["kavlo-error"],
            "printer 04b8:0202 reports paper out after taking the job's 10 bytes; they print when "
            "it is ready again and are not sent again");
  EXPECT_TRUE(daemon_->WaitFor(
      "printer 04b8:0202 reports paper out after taking the job's 10 bytes", kWait))
      << daemon_->Output();
  EXPECT_EQ(printer.Writes(), (std::vector<std::string>{"receipt 2\n", "receipt 3\n"}));
}

// The activation code of a fresh box waits for paper and comes out once.
TEST_F(UsbBox, TheActivationReceiptWaitsForPaperAndComesOutOnce) {
  AnswerAsForAFreshBox("K7Q4");
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  printer.SetPrinterStatus(emu::PaperOutPrinter());
  Run();
  ASSERT_TRUE(
      daemon_->WaitFor("printer 04b8:0202 reports paper out; nothing of the job was sent", kWait))
      << daemon_->Output();
  // Polls go on while it waits.
  ASSERT_TRUE(backend_.WaitForRequests("POST", "/kavlos/" + kavlo_id_, 3, kWait));
  EXPECT_EQ(printer.Written(), "");

  printer.SetPrinterStatus(emu::ReadyPrinter());
  const std::string receipt = peripheral::escpos::ActivationCodeReceipt("K7Q4");
  ASSERT_TRUE(printer.WaitForWritten(receipt.size(), kWait)) << daemon_->Output();
  const std::size_t polls = backend_.Count("POST", "/kavlos/" + kavlo_id_);
  ASSERT_TRUE(backend_.WaitForRequests("POST", "/kavlos/" + kavlo_id_, polls + 3, kWait));
  EXPECT_EQ(printer.Written(), receipt);
}

}  // namespace
}  // namespace usb_box
