#include "peripheral/printer_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

#include "common/env.h"

namespace peripheral {

namespace {

// GET_PORT_STATUS: a class request to an interface, device to host.
constexpr std::uint8_t kPortStatusRequestType = 0xA1;
constexpr std::uint8_t kGetPortStatus = 1;
constexpr std::uint8_t kPrinterInterfaceClass = 7;
constexpr std::uint8_t kPortPaperEmpty = 0x20;
constexpr std::uint8_t kPortSelected = 0x10;
constexpr std::uint8_t kPortNoError = 0x08;

// DLE EOT 1 (printer), 2 (off-line cause) and 4 (paper roll), in one write;
// the printer answers them in this order. After a job only 2 and 4: what a
// job can change is the paper, the cover and an error.
constexpr std::string_view kQueriesBefore = "\x10\x04\x01\x10\x04\x02\x10\x04\x04";
constexpr std::string_view kQueriesAfter = "\x10\x04\x02\x10\x04\x04";
// At most this many packets are read away before a question: a printer that
// keeps sending is not waited on for ever.
constexpr int kDrainPackets = 16;

bool Bit(std::uint8_t byte, int bit) {
  return (byte >> bit & 1) != 0;
}

// How bad a condition is, to pick the worse of two: what stops printing,
// the most specific cause first, over paper low over ready over unknown.
int Severity(PrinterCondition c) {
  switch (c) {
    case PrinterCondition::Unknown:
      return 0;
    case PrinterCondition::Ready:
      return 1;
    case PrinterCondition::PaperLow:
      return 2;
    case PrinterCondition::Offline:
      return 3;
    case PrinterCondition::Error:
      return 4;
    case PrinterCondition::CoverOpen:
      return 5;
    case PrinterCondition::PaperOut:
      return 6;
  }
  return 0;
}

void Drain(usb::ClaimedInterface& claimed, const usb::Endpoint& in) {
  for (int i = 0; i < kDrainPackets; ++i) {
    auto packet = claimed.Read(in, kDrainQuiet);
    if (!packet || packet->empty()) return;
  }
}

// The answers to the queries, in order, as far as they came within the
// bound, read as one set (PrinterReplies). Fails only when the printer
// stalls the question: its OUT endpoint is halted.
common::Status AskRealTime(usb::ClaimedInterface& claimed, const usb::Endpoint& out,
                           const usb::Endpoint& in, std::string_view queries,
                           PrinterReplies& replies, RealTimeAnswers& answers) {
  const auto deadline = std::chrono::steady_clock::now() + kStateAnswerTimeout;
  // Where the answer to each query goes: DLE EOT 1, 2, 4 in that order.
  std::vector<std::size_t> slots;
  for (std::size_t i = 2; i < queries.size(); i += 3) {
    slots.push_back(queries[i] == 1 ? 0 : queries[i] == 2 ? 1 : 2);
  }
  (void)replies.TakeRealTime(0);  // what came before the questions is no answer to them
  auto written = claimed.Write(out, queries, kStateAnswerTimeout);
  if (!written) {
    if (written.error().text().find("_STALL") != std::string::npos) {
      return common::Fail(written.error());
    }
    return common::Ok();
  }
  if (*written != queries.size()) return common::Ok();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const bool all = replies.RealTimeCount() >= slots.size();
    auto packet = claimed.Read(in, all ? std::min(left, kAnswerQuiet) : left);
    if (!packet) break;
    // All came, and then nothing: the set is whole.
    if (all && packet->empty()) break;
    replies.Feed(*packet);
  }
  const std::vector<std::uint8_t> set = replies.TakeRealTime(slots.size());
  for (std::size_t i = 0; i < set.size(); ++i) answers[slots[i]] = set[i];
  return common::Ok();
}

// A process-ID answer: 37 22, the four bytes of the question's id, 00.
constexpr std::uint8_t kProcessIdHead0 = 0x37;
constexpr std::uint8_t kProcessIdHead1 = 0x22;
constexpr std::size_t kProcessIdAnswerSize = 7;

}  // namespace

const char* ConditionName(PrinterCondition condition) {
  switch (condition) {
    case PrinterCondition::Unknown:
      return "unknown";
    case PrinterCondition::Ready:
      return "ready";
    case PrinterCondition::PaperLow:
      return "paper low";
    case PrinterCondition::PaperOut:
      return "paper out";
    case PrinterCondition::CoverOpen:
      return "cover open";
    case PrinterCondition::Offline:
      return "offline";
    case PrinterCondition::Error:
      return "error";
  }
  return "unknown";
}

bool StopsPrinting(PrinterCondition condition) {
  return Severity(condition) > Severity(PrinterCondition::PaperLow);
}

PrinterCondition FromPortStatus(std::uint8_t status) {
  if ((status & kPortPaperEmpty) != 0) return PrinterCondition::PaperOut;
  if ((status & kPortNoError) == 0) return PrinterCondition::Error;
  if ((status & kPortSelected) == 0) return PrinterCondition::Offline;
  return PrinterCondition::Ready;
}

bool IsRealTimeAnswer(std::uint8_t byte) {
  return (byte & 0x93) == 0x12;
}

PrinterCondition FromRealTime(const RealTimeAnswers& answers) {
  const auto& [printer, offline, paper] = answers;
  if (!printer && !offline && !paper) return PrinterCondition::Unknown;
  if ((offline && Bit(*offline, 5)) || (paper && (Bit(*paper, 5) || Bit(*paper, 6)))) {
    return PrinterCondition::PaperOut;
  }
  if (offline && Bit(*offline, 2)) return PrinterCondition::CoverOpen;
  if (offline && Bit(*offline, 6)) return PrinterCondition::Error;
  if (printer && Bit(*printer, 3)) return PrinterCondition::Offline;
  if (paper && (Bit(*paper, 2) || Bit(*paper, 3))) return PrinterCondition::PaperLow;
  return PrinterCondition::Ready;
}

PrinterCondition Worse(PrinterCondition a, PrinterCondition b) {
  return Severity(a) >= Severity(b) ? a : b;
}

std::string ProcessIdQuestion(std::string_view id) {
  return std::string("\x1d\x28\x48\x06\x00\x30\x30", 7) + std::string(id);
}

namespace {
std::atomic<bool> printConfirm{true};
}  // namespace

common::Result<bool> PrintConfirmFromEnv() {
  const auto value = common::env::Get(kPrintConfirmSetting).value_or("");
  if (value.empty() || value == "on") return true;
  if (value == "off") return false;
  return common::Fail(
      fmt::format("{}=\"{}\" is neither \"on\" nor \"off\"", kPrintConfirmSetting, value));
}

void SetPrintConfirm(bool on) {
  printConfirm.store(on);
}

bool PrintConfirm() {
  return printConfirm.load();
}

void PrinterReplies::Feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t i = 0;
  while (i < pending_.size()) {
    const auto byte = static_cast<std::uint8_t>(pending_[i]);
    if (byte == kProcessIdHead0) {
      const std::size_t left = pending_.size() - i;
      if (left < kProcessIdAnswerSize) {
        // Possibly the start of an answer whose rest is in the next packet;
        // not when what follows already says otherwise.
        if (left == 1 || static_cast<std::uint8_t>(pending_[i + 1]) == kProcessIdHead1) break;
      } else if (static_cast<std::uint8_t>(pending_[i + 1]) == kProcessIdHead1 &&
                 pending_[i + kProcessIdAnswerSize - 1] == '\0') {
        ids_.push_back(pending_.substr(i + 2, 4));
        i += kProcessIdAnswerSize;
        continue;
      }
    } else if (IsRealTimeAnswer(byte)) {
      realTime_.push_back(byte);
    }
    ++i;  // anything else (XON/XOFF, automatic status) is passed over
  }
  pending_.erase(0, i);
}

std::vector<std::uint8_t> PrinterReplies::TakeRealTime(std::size_t n) {
  std::vector<std::uint8_t> last;
  if (n > 0) {
    const std::size_t from = realTime_.size() > n ? realTime_.size() - n : 0;
    last.assign(realTime_.begin() + static_cast<std::ptrdiff_t>(from), realTime_.end());
  }
  realTime_.clear();
  return last;
}

bool PrinterReplies::TakeProcessId(std::string_view id) {
  const auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

PrinterReading AskPrinterState(usb::ClaimedInterface& claimed, bool escpos, Moment moment,
                               PrinterReplies& replies) {
  PrinterReading reading;
  if (moment == Moment::BeforeJob && claimed.InterfaceClass() == kPrinterInterfaceClass) {
    // wIndex is the interface's number: 0.
    auto status =
        claimed.ControlIn(kPortStatusRequestType, kGetPortStatus, 0, 0, 1, kStateAnswerTimeout);
    if (status && status->size() == 1) {
      reading.condition = FromPortStatus(static_cast<std::uint8_t>((*status)[0]));
    }
  }
  if (!escpos) return reading;
  const auto out = claimed.FirstEndpoint(usb::Direction::Out);
  const auto in = claimed.FirstEndpoint(usb::Direction::In);
  if (!out || !in || !in->IsBulk()) return reading;
  // After a job, what comes is read as it comes: a late answer of an
  // earlier set is told from this set's by the quiet after it.
  if (moment == Moment::BeforeJob) Drain(claimed, *in);
  RealTimeAnswers answers;
  const auto queries = moment == Moment::BeforeJob ? kQueriesBefore : kQueriesAfter;
  if (auto asked = AskRealTime(claimed, *out, *in, queries, replies, answers); !asked) {
    reading.stalled = asked.error();
    return reading;
  }
  reading.realTime =
      std::any_of(answers.begin(), answers.end(), [](auto a) { return a.has_value(); });
  reading.condition = Worse(reading.condition, FromRealTime(answers));
  return reading;
}

}  // namespace peripheral
