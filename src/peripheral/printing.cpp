/*
 * Carries print jobs to a printer and judges whether each was printed. PrintData does the work
 * under one claim of the device: it reads the state, sends the bytes, then either waits for the
 * printer's confirmation or reads the state once more. Those steps share one PrinterReplies, so an
 * answer read by one step is there for the next. The queue loop and Print both end in PrintData,
 * and the byte count in its errors tells a job that never left from one the printer took.
 */
#include <fmt/format.h>

#include "common/logger.h"
#include "peripheral/peripheral.h"

namespace peripheral {

common::Result<std::size_t> Driver::PrintData(std::string_view data) {
  // The claim holds the device's lock until this method returns, so a second job or a Close waits,
  // and no other exchange can mix its answers into this one's.
  auto claimed = device_.Claim();
  if (!claimed) return common::Fail(failed(claimed.error()).WithBytesSent(0));
  const auto endpoint = claimed->FirstEndpoint(usb::Direction::Out);
  if (!endpoint) return common::Fail(common::Error("No OUT endpoint found").WithBytesSent(0));
  // Only a receipt printer is taken to speak ESC/POS.
  const bool escpos = record_.Type == apispec_v2::kReceiptPrinter;
  PrinterReplies replies;
  const PrinterReading before = AskPrinterState(*claimed, escpos, Moment::BeforeJob, replies);
  if (before.stalled) return common::Fail(before.stalled->WithBytesSent(0));
  // Noted before the check below, so that LastPrinterStatus also shows the state that made a job
  // fail.
  notePrinterState(before.condition);
  if (StopsPrinting(before.condition)) {
    return common::Fail(
        common::Error(fmt::format("printer {} reports {}; nothing of the job was sent",
                                  record_.GetVidPid(), ConditionName(before.condition)))
            .WithBytesSent(0));
  }
  // A printer that answers DLE EOT speaks ESC/POS: it is asked to confirm
  // the job when it knows how.
  const auto in = claimed->FirstEndpoint(usb::Direction::In);
  // The order of the tests matters: knowsProcessId comes last because it may write to the printer
  // and wait for it, and it needs an IN endpoint to dereference.
  const bool confirm =
      before.realTime && PrintConfirm() && in && knowsProcessId(*claimed, *endpoint, *in, replies);
  auto written = writeAll(*claimed, *endpoint, data);
  if (!written) return written;
  if (confirm) {
    if (auto confirmed = awaitConfirmation(*claimed, *endpoint, *in, *written, replies);
        !confirmed) {
      // Every failure here comes after the whole job was taken, so the error carries the full
      // count, not 0: for a job of 1200 bytes it says 1200.
      return common::Fail(confirmed.error().WithBytesSent(static_cast<std::int64_t>(*written)));
    }
    return written;
  }
  // A printer that left DLE EOT unanswered before the job is not asked again; the finished write
  // is all that is known.
  if (!before.realTime) return written;
  const PrinterReading after = AskPrinterState(*claimed, escpos, Moment::AfterJob, replies);
  // A printer busy with the job may not answer: that says nothing new.
  if (after.condition == PrinterCondition::Unknown) return written;
  notePrinterState(after.condition);
  if (StopsPrinting(after.condition)) {
    return common::Fail(takenButStopped(after.condition, *written));
  }
  return written;
}

common::Error Driver::takenButStopped(PrinterCondition condition, std::size_t written) const {
  return common::Error(
             fmt::format("printer {} reports {} after taking the job's {} bytes; they print "
                         "when it is ready again and are not sent again",
                         record_.GetVidPid(), ConditionName(condition), written))
      .WithBytesSent(static_cast<std::int64_t>(written));
}

// The question has room for exactly four id bytes, so kProcessIds must not exceed 10000. Id 42
// becomes "0042", and after kProcessIds - 1 the count returns to 0.
std::string Driver::nextProcessId() {
  // Four digits, fresh for each question; a daemon started anew begins
  // elsewhere, so a late answer to its predecessor's question is no answer
  // to its own.
  if (!nextJobId_) {
    nextJobId_ = static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() % kProcessIds);
  }
  const std::uint32_t id = *nextJobId_;
  nextJobId_ = (id + 1) % kProcessIds;
  return fmt::format("{:04}", id);
}

common::Result<bool> Driver::waitForProcessId(usb::ClaimedInterface& claimed,
                                              const usb::Endpoint& in, std::string_view id,
                                              PrinterReplies& replies,
                                              std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Looked up before the clock is read: the answer may already have been taken in by an earlier
    // read, and then it counts even with no time left.
    if (replies.TakeProcessId(id)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. A 0 must not reach
    // the read, since libusb takes a time-out of 0 as no limit.
    if (left.count() <= 0) return false;
    auto packet = claimed.Read(in, left);
    if (!packet) {
      // Nothing within the time is no failure; a printer gone or refusing
      // the read is.
      if (packet.error().text().find("TIMED_OUT") != std::string::npos) return false;
      return common::Fail(failed(packet.error()));
    }
    replies.Feed(*packet);
  }
}

// Puts the question at most once while processId_ holds a value; later jobs get the stored answer
// without any traffic.
bool Driver::knowsProcessId(usb::ClaimedInterface& claimed, const usb::Endpoint& out,
                            const usb::Endpoint& in, PrinterReplies& replies) {
  if (processId_) return *processId_;
  const std::string id = nextProcessId();
  const std::string question = ProcessIdQuestion(id);
  auto asked = claimed.Write(out, question, kProcessIdProbeTimeout);
  // A failed or short write skips the wait, and a read error counts as no answer.
  processId_ = asked && *asked == question.size() &&
               waitForProcessId(claimed, in, id, replies,
                                std::chrono::steady_clock::now() + kProcessIdProbeTimeout)
                   .value_or(false);
  if (*processId_) {
    common::log::Printf("[%s][printer] confirms each job\n", record_.Name);
  } else {
    common::log::Printf(
        "[%s][printer] does not answer the process-ID question: its jobs are not confirmed\n",
        record_.Name);
  }
  return *processId_;
}

common::Status Driver::awaitConfirmation(usb::ClaimedInterface& claimed, const usb::Endpoint& out,
                                         const usb::Endpoint& in, std::size_t written,
                                         PrinterReplies& replies) {
  using Clock = std::chrono::steady_clock;
  // As long as the job's bytes may take to print: the bound of their write.
  const auto bound = usb::WriteTimeoutFor(written);
  const std::string id = nextProcessId();
  const std::string question = ProcessIdQuestion(id);
  if (auto asked = claimed.Write(out, question, kStateAnswerTimeout);
      !asked || *asked != question.size()) {
    return common::Fail(fmt::format(
        "printed? printer {} took the job's {} bytes but not the question whether it printed "
        "them{}",
        record_.GetVidPid(), written, asked ? "" : ": " + failed(asked.error()).text()));
  }
  // Counted from after the question was taken, so the time spent writing it does not shorten the
  // printer's time to print.
  const auto deadline = Clock::now() + bound;
  for (;;) {
    // Waits in slices of 250 ms so that the state can be asked in between; with 100 ms left to the
    // deadline, the last slice is 100 ms.
    auto confirmed = waitForProcessId(claimed, in, id, replies,
                                      std::min(deadline, Clock::now() + kConfirmStatePoll));
    if (!confirmed) {
      return common::Fail(fmt::format("printed? printer {} took the job's {} bytes, then: {}",
                                      record_.GetVidPid(), written, confirmed.error().text()));
    }
    // Tested before the deadline, so a confirmation that comes in the last slice still counts.
    if (*confirmed) return common::Ok();
    if (Clock::now() >= deadline) {
      return common::Fail(
          fmt::format("printed? the printer did not confirm within {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    }
    // This reading may meet the awaited confirmation on the IN endpoint. It stays in the shared
    // `replies`, where the next round's waitForProcessId finds it before reading.
    const PrinterReading state = AskPrinterState(claimed, true, Moment::AfterJob, replies);
    // A silent printer may just be busy printing; the deadline still ends the loop.
    if (state.condition == PrinterCondition::Unknown) continue;
    notePrinterState(state.condition);
    if (StopsPrinting(state.condition))
      return common::Fail(takenButStopped(state.condition, written));
  }
}

PrinterStatus Driver::LastPrinterStatus() const {
  // The copy is made under the lock, so the condition and its time belong to the same reading.
  std::lock_guard lock(stateMu_);
  return printerStatus_;
}

// Logs paper low only when it starts and ends. PaperLow, PaperLow, Ready gives two lines;
// PaperLow, PaperOut, Ready gives the same two, because only Ready clears paperLow_.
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
  // Logged after the lock is released, so that LastPrinterStatus does not wait for the log.
  if (lowStarts) common::log::Printf("[%s][printer] paper near its end\n", record_.Name);
  if (lowEnds) common::log::Printf("[%s][printer] paper no longer near its end\n", record_.Name);
}

common::Result<std::string> Driver::Print(const std::string& body) {
  auto written = PrintData(body);
  if (!written) return common::Fail(written.error());
  common::log::Printf("[%s][print] writen %d bytes\n", record_.Name, *written);
  return std::string("OK");
}

// Prints on the first receipt printer of the snapshot; `name` serves only the log line.
common::Status PrintMessageInQueue(const Registry& registry, const PrintJob& job,
                                   const std::string& name) {
  std::shared_ptr<Driver> printer;
  for (const auto& p : registry.Snapshot()) {
    if (p->Record().Type == apispec_v2::kReceiptPrinter) {
      // The shared pointer keeps the driver alive through the job, even if the registry drops it
      // meanwhile.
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

// Prints one job at a time, so a slow printer holds up those behind it. It returns when Pop yields
// no job.
void monitorPrintQueue(const std::function<Peripheral()>& lineprint, PrintJobQueue& queue,
                       const std::stop_token& stop) {
  // Taken off the queue before it is printed, and never put back.
  while (const std::optional<PrintJob> job = queue.Pop(stop)) {
    auto printed = PrintMessageInQueue(Peripherals(), *job, lineprint().Name);
    if (!printed) common::log::Println(printed.error().text());
    // False covers every failure, including a job the printer took but did not confirm, so it does
    // not mean that nothing was printed.
    if (job->done) job->done(printed.has_value());
  }
}

}  // namespace peripheral
