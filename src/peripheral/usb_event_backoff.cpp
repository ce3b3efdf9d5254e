/*
 * Holds the state of one run of failures: each failure lengthens the pause and records its error,
 * and the first success wipes both.
 */
#include "peripheral/usb_event_backoff.h"

#include <algorithm>

#include <fmt/format.h>

namespace peripheral::usb {

EventBackoff::Step EventBackoff::Failed(const std::string& error) {
  ++failures_;
  // Takes the pause before it is doubled, so a run waits 5, 10, 20 and on to 640 ms, then 1000
  // rather than 1280.
  Step step{next_, std::nullopt};
  next_ = std::min(next_ * 2, kEventRetryPauseMost);
  if (logged_.insert(error).second) {
    step.line = fmt::format(
        "handle_events: error: {}; retrying after pauses growing up to {} ms, not logged again "
        "until events are handled",
        error, kEventRetryPauseMost.count());
  }
  return step;
}

std::optional<std::string> EventBackoff::Succeeded() {
  if (failures_ == 0) return std::nullopt;
  const std::string line = fmt::format("handle_events: events handled again after {} failure{}",
                                       failures_, failures_ == 1 ? "" : "s");
  failures_ = 0;
  next_ = kEventRetryPauseFirst;
  logged_.clear();
  return line;
}

}  // namespace peripheral::usb
