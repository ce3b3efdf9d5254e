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
//
// What the IN endpoint carries is read as a stream (PrinterReplies): the
// answers to DLE EOT, the process-ID answers to GS ( H (37 22 d1 d2 d3 d4 00,
// see print_confirm.h), and bytes that are neither (XON/XOFF, automatic
// status), which are passed over. The answers to one set of DLE EOT
// questions are read as one set: until as many have come and then nothing
// for kAnswerQuiet. A printer answers in order, so when more came (a late
// answer to an earlier set), the last ones are this set's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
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
// A printer answers a set of real-time questions within a frame or two of
// each other (1 ms frames); once as many answers as questions came, a
// further one within this long means the first was a late one of an
// earlier set.
inline constexpr std::chrono::milliseconds kAnswerQuiet{5};

// What a printer sends on its bulk IN endpoint, sorted as it comes.
class PrinterReplies {
 public:
  // Takes in bytes read; a process-ID answer cut by a packet's end waits
  // for the rest.
  void Feed(std::string_view bytes);
  // The answers to DLE EOT seen and not yet taken, oldest first.
  std::size_t RealTimeCount() const { return realTime_.size(); }
  // The last `n` answers to DLE EOT (fewer when fewer came); forgets all.
  std::vector<std::uint8_t> TakeRealTime(std::size_t n);
  // Whether the process-ID answer with `id` has come; forgets it.
  bool TakeProcessId(std::string_view id);

 private:
  std::string pending_;  // the start of a process-ID answer
  std::vector<std::uint8_t> realTime_;
  std::vector<std::string> ids_;
};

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
// unknown. `replies` keeps what the IN endpoint said beside the answers (a
// process-ID answer) for the caller.
PrinterReading AskPrinterState(usb::ClaimedInterface& claimed, bool escpos, Moment moment,
                               PrinterReplies& replies);

// A job confirmed. After a job's bytes a receipt printer is asked GS ( H
// fn 48 (1d 28 48 06 00 30 30 d1 d2 d3 d4, the four bytes an id of ours,
// 0x20-0x7e): it answers 37 22 d1 d2 d3 d4 00 once it has processed, that
// is printed, everything sent before the question. DLE EOT cannot tell
// that: it is answered the moment it arrives, ahead of the data still in
// the buffer. A printer that does not know the question stays silent: it is
// asked once, alone, before its first job, and remembered as silent until
// it is unplugged.
std::string ProcessIdQuestion(std::string_view id);
// Asked alone with nothing in its buffer, a printer that knows the question
// answers within a frame or two; a few hundred milliseconds leave room for a
// busy bus.
inline constexpr std::chrono::milliseconds kProcessIdProbeTimeout{300};
// While it waits for the confirmation of a job, the printer's state is asked
// this often: paper that runs out, a cover opened or an error fail the job
// at once instead of at the bound.
inline constexpr std::chrono::milliseconds kConfirmStatePoll{250};

// Whether receipt printers are asked to confirm each job: the setting
// KAVLO_PRINT_CONFIRM, "on" (the default) or "off" (for a fleet whose
// printers would print the question as text). Read at the start.
inline constexpr const char* kPrintConfirmSetting = "KAVLO_PRINT_CONFIRM";
common::Result<bool> PrintConfirmFromEnv();
void SetPrintConfirm(bool on);
bool PrintConfirm();

// A printer's last known state and when it was read.
struct PrinterStatus {
  PrinterCondition condition = PrinterCondition::Unknown;
  std::optional<std::chrono::system_clock::time_point> readAt;  // never read: empty
};

}  // namespace peripheral
