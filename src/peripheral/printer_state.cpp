#include "peripheral/printer_state.h"

#include <algorithm>
#include <string_view>
#include <vector>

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

// The answers to the three queries, in order, as far as they came within
// the bound; bytes that are no answer are passed over. Fails only when the
// printer stalls the question: its OUT endpoint is halted.
common::Status AskRealTime(usb::ClaimedInterface& claimed, const usb::Endpoint& out,
                           const usb::Endpoint& in, std::string_view queries,
                           RealTimeAnswers& answers) {
  const auto deadline = std::chrono::steady_clock::now() + kStateAnswerTimeout;
  // Where the answer to each query goes: DLE EOT 1, 2, 4 in that order.
  std::vector<std::size_t> slots;
  for (std::size_t i = 2; i < queries.size(); i += 3) {
    slots.push_back(queries[i] == 1 ? 0 : queries[i] == 2 ? 1 : 2);
  }
  auto written = claimed.Write(out, queries, kStateAnswerTimeout);
  if (!written) {
    if (written.error().text().find("_STALL") != std::string::npos) {
      return common::Fail(written.error());
    }
    return common::Ok();
  }
  if (*written != queries.size()) return common::Ok();
  std::size_t got = 0;
  while (got < slots.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto packet = claimed.Read(in, left);
    if (!packet) break;
    for (const char c : *packet) {
      const auto byte = static_cast<std::uint8_t>(c);
      if (got < slots.size() && IsRealTimeAnswer(byte)) answers[slots[got++]] = byte;
    }
  }
  return common::Ok();
}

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

PrinterReading AskPrinterState(usb::ClaimedInterface& claimed, bool escpos, Moment moment) {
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
  // After a job whose questions before were all answered, nothing of ours
  // waits to be read.
  if (moment == Moment::BeforeJob) Drain(claimed, *in);
  RealTimeAnswers answers;
  const auto queries = moment == Moment::BeforeJob ? kQueriesBefore : kQueriesAfter;
  if (auto asked = AskRealTime(claimed, *out, *in, queries, answers); !asked) {
    reading.stalled = asked.error();
    return reading;
  }
  reading.realTime =
      std::any_of(answers.begin(), answers.end(), [](auto a) { return a.has_value(); });
  reading.condition = Worse(reading.condition, FromRealTime(answers));
  return reading;
}

}  // namespace peripheral
