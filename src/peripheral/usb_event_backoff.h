// How the USB context's event thread meets libusb's event handling failing:
// told the outcome of each call, it answers how long to pause before the
// next call and what, if anything, to log. It knows nothing of libusb, so
// that its rules are tested without a device.
//
// A failure that repeats would otherwise turn the thread into a busy loop
// that floods the log, one line per call:
// - the pause starts at kEventRetryPauseFirst after a first failure and
//   doubles with each further one in a row, up to kEventRetryPauseMost;
// - each kind of error (libusb's error name) is logged once in a run of
//   failures, however often it repeats or alternates with another;
// - the first success after failures is logged once, with how many there
//   were, and starts the pause and the kinds afresh.
// A success without failures before it logs nothing and costs no pause: the
// normal path stays as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace peripheral::usb {

// The first pause is short enough that a lone failure delays the
// completions behind it by no more than a transfer's own latency; the bound
// keeps a lasting failure to one call a second, while a recovery is still
// noticed within a second.
inline constexpr std::chrono::milliseconds kEventRetryPauseFirst{5};
inline constexpr std::chrono::milliseconds kEventRetryPauseMost{1000};

class EventBackoff {
 public:
  struct Step {
    std::chrono::milliseconds pause;  // before the next call
    std::optional<std::string> line;  // to log, when this kind is new in the run
  };

  // A call failed with `error` (libusb's error name).
  Step Failed(const std::string& error);
  // A call succeeded; the recovery line when failures came before it.
  std::optional<std::string> Succeeded();

 private:
  std::uint64_t failures_ = 0;  // in a row
  std::chrono::milliseconds next_ = kEventRetryPauseFirst;
  std::set<std::string> logged_;  // the kinds logged in this run
};

}  // namespace peripheral::usb
