#include <fmt/format.h>

#include "common/logger.h"
#include "peripheral/peripheral.h"

namespace peripheral {

common::Result<std::size_t> Driver::PrintData(std::string_view data) {
  auto claimed = device_.Claim();
  if (!claimed) return common::Fail(failed(claimed.error()));
  const auto endpoint = claimed->FirstEndpoint(usb::Direction::Out);
  if (!endpoint) return common::Fail("No OUT endpoint found");
  // Only a receipt printer is taken to speak ESC/POS.
  const bool escpos = record_.Type == apispec_v2::kReceiptPrinter;
  const PrinterReading before = AskPrinterState(*claimed, escpos, Moment::BeforeJob);
  if (before.stalled) return common::Fail(*before.stalled);
  notePrinterState(before.condition);
  if (StopsPrinting(before.condition)) {
    return common::Fail(fmt::format("printer {} reports {}; nothing of the job was sent",
                                    record_.GetVidPid(), ConditionName(before.condition)));
  }
  auto written = writeAll(*claimed, *endpoint, data);
  if (!written) return written;
  if (!before.realTime) return written;
  const PrinterReading after = AskPrinterState(*claimed, escpos, Moment::AfterJob);
  // A printer busy with the job may not answer: that says nothing new.
  if (after.condition == PrinterCondition::Unknown) return written;
  notePrinterState(after.condition);
  if (StopsPrinting(after.condition)) {
    return common::Fail(fmt::format(
        "printer {} reports {} after taking the job's {} bytes; they print when it is ready "
        "again and are not sent again",
        record_.GetVidPid(), ConditionName(after.condition), *written));
  }
  return written;
}

PrinterStatus Driver::LastPrinterStatus() const {
  std::lock_guard lock(stateMu_);
  return printerStatus_;
}

void Driver::notePrinterState(PrinterCondition condition) {
  bool lowStarts = false, lowEnds = false;
  {
    std::lock_guard lock(stateMu_);
    printerStatus_ = PrinterStatus{condition, std::chrono::system_clock::now()};
    if (condition == PrinterCondition::PaperLow && !paperLow_) lowStarts = paperLow_ = true;
    if (condition == PrinterCondition::Ready && paperLow_) {
      paperLow_ = false;
      lowEnds = true;
    }
  }
  if (lowStarts) common::log::Printf("[%s][printer] paper near its end\n", record_.Name);
  if (lowEnds) common::log::Printf("[%s][printer] paper no longer near its end\n", record_.Name);
}

common::Result<std::string> Driver::Print(const std::string& body) {
  auto written = PrintData(body);
  if (!written) return common::Fail(written.error());
  common::log::Printf("[%s][print] writen %d bytes\n", record_.Name, *written);
  return std::string("OK");
}

common::Status PrintMessageInQueue(const Registry& registry, const PrintJob& job,
                                   const std::string& name) {
  std::shared_ptr<Driver> printer;
  for (const auto& p : registry.Snapshot()) {
    if (p->Record().Type == apispec_v2::kReceiptPrinter) {
      printer = p;
      break;
    }
  }
  // Without one, the key of an empty record: a lone colon.
  if (!printer) return common::Fail("peripheral : not found");
  auto written = printer->PrintData(job.data);
  if (!written) return common::Fail(written.error());
  common::log::Printf("[%s][print] writen %d bytes\n", name, *written);
  return common::Ok();
}

void monitorPrintQueue(const std::function<Peripheral()>& lineprint, PrintJobQueue& queue,
                       const std::stop_token& stop) {
  // Taken off the queue before it is printed, and never put back.
  while (const std::optional<PrintJob> job = queue.Pop(stop)) {
    auto printed = PrintMessageInQueue(Peripherals(), *job, lineprint().Name);
    if (!printed) common::log::Println(printed.error().text());
    if (job->done) job->done(printed.has_value());
  }
}

}  // namespace peripheral
