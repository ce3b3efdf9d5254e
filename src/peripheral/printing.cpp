#include "common/logger.h"
#include "peripheral/exchange.h"
#include "peripheral/peripheral.h"

namespace peripheral {

common::Result<std::string> Peripheral::Print(const std::string& body) const {
  auto written = writeToFirstOut(*this, body);
  if (!written) return common::Fail(written.error());
  common::log::Printf("[%s][print] writen %d bytes\n", Name, *written);
  return std::string("OK");
}

common::Status Peripheral::PrintMessageInQueue(const PrintJob& job) const {
  // The first receipt printer of the registry; with none, an empty record,
  // whose key (a lone colon) the exchange does not find.
  Peripheral printer;
  for (const auto& p : Peripherals().Snapshot()) {
    if (p->Type == apispec_v2::kReceiptPrinter) {
      printer = *p;
      break;
    }
  }
  auto written = writeToFirstOut(printer, job.data);
  if (!written) return common::Fail(written.error());
  common::log::Printf("[%s][print] writen %d bytes\n", Name, *written);
  return common::Ok();
}

void monitorPrintQueue(const std::function<Peripheral()>& lineprint, PrintJobQueue& queue,
                       const std::stop_token& stop) {
  // Taken off the queue before it is printed, and never put back.
  while (const std::optional<PrintJob> job = queue.Pop(stop)) {
    auto printed = lineprint().PrintMessageInQueue(*job);
    if (!printed) common::log::Println(printed.error().text());
    if (job->done) job->done(printed.has_value());
  }
}

}  // namespace peripheral
