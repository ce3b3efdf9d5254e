// What a printer says of itself before and after a job: whether it can print
// (paper, cover, on line, no error), read two ways within one claim of its
// interface.
//
// - The USB printer class's GET_PORT_STATUS: a class request to the
//   interface, answered with one byte (0x20 paper empty, 0x10 selected, 0x08
//   no error). Asked of a printer whose interface is of the printer class.
// - ESC/POS real-time status, DLE EOT n (10 04 n) written to the OUT
//   endpoint and answered with one byte on the bulk IN endpoint. Every answer
//   has bits 1 and 4 set and bits 0 and 7 clear, which tells it from the
//   other bytes the IN stream may carry (automatic status blocks, XON/XOFF).
//   n=1: bit 3 off line. n=2: bit 2 cover open, bit 5 stopped by paper end,
//   bit 6 error. n=4: bits 2-3 paper near end, bits 5-6 paper end. Asked of
//   a receipt printer with a bulk IN endpoint; other printers may not speak
//   ESC/POS, so nothing but the job is written to them.
//
// A printer that answers neither (no IN endpoint, no answer within
// kStateAnswerTimeout, a request it refuses) is in an unknown state and
// prints as it always did.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "peripheral/usb.h"

namespace peripheral {

enum class PrinterCondition { Unknown, Ready, PaperLow, PaperOut, CoverOpen, Offline, Error };

// "unknown", "ready", "paper low", "paper out", "cover open", "offline", "error".
const char* ConditionName(PrinterCondition condition);
// Whether a printer in this condition cannot print a job: paper out, cover
// open, off line or an error. Paper low still prints.
bool StopsPrinting(PrinterCondition condition);

// The printer class's port status byte, decoded.
PrinterCondition FromPortStatus(std::uint8_t status);
// Whether a byte of the IN stream is an answer to DLE EOT.
bool IsRealTimeAnswer(std::uint8_t byte);
// The answers to DLE EOT 1, 2 and 4, in that order; a missing one is not
// known. Unknown when none came.
using RealTimeAnswers = std::array<std::optional<std::uint8_t>, 3>;
PrinterCondition FromRealTime(const RealTimeAnswers& answers);

// The worse of two readings of one printer (a condition that stops printing
// over paper low over ready); unknown only when both are.
PrinterCondition Worse(PrinterCondition a, PrinterCondition b);

// How long the printer has to answer each question: the port status request,
// taking the DLE EOT bytes, and its answers to them together.
inline constexpr std::chrono::milliseconds kStateAnswerTimeout{300};
// Before DLE EOT is sent, what is waiting on the IN endpoint (a late answer
// to an earlier question, bytes a job asked for) is read and thrown away, so
// that it is not taken for this answer; a read that gets nothing for this
// long ends that.
inline constexpr std::chrono::milliseconds kDrainQuiet{2};

// One reading of a printer's state.
struct PrinterReading {
  PrinterCondition condition = PrinterCondition::Unknown;
  // Whether the printer answered DLE EOT (the reading after a job asks it
  // again only then).
  bool realTime = false;
  // The printer stalled the DLE EOT bytes: its OUT endpoint was halted (the
  // halt is cleared). A job sent now would have met the same stall, and
  // fails with it.
  std::optional<common::Error> stalled;
};

// When a printer is asked.
enum class Moment {
  // GET_PORT_STATUS when its interface is of the printer class; with
  // `escpos` and a bulk IN endpoint, what waits on that endpoint is read
  // away, then DLE EOT 1, 2 and 4.
  BeforeJob,
  // With `escpos`, DLE EOT 2 and 4 alone: what a job can change is the
  // paper, the cover and an error.
  AfterJob,
};
// Asks the printer behind `claimed` its state. What it does not answer is
// unknown.
PrinterReading AskPrinterState(usb::ClaimedInterface& claimed, bool escpos, Moment moment);

// A printer's last known state and when it was read.
struct PrinterStatus {
  PrinterCondition condition = PrinterCondition::Unknown;
  std::optional<std::chrono::system_clock::time_point> readAt;  // never read: empty
};

}  // namespace peripheral
