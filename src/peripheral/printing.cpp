#include "common/logger.h"
#include "peripheral/peripheral.h"

namespace peripheral {

common::Result<std::string> Driver::Print(const std::string& body) {
  auto written = WriteToFirstOut(body);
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
  auto written = printer->WriteToFirstOut(job.data);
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
