// The USB event thread's answer to failed event handling: pauses that grow
// to a bound and start afresh after a success, one log line per kind of
// error in a run of failures, one when it recovers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "peripheral/usb_event_backoff.h"

namespace {

using peripheral::usb::EventBackoff;
using peripheral::usb::kEventRetryPauseFirst;
using peripheral::usb::kEventRetryPauseMost;

// The lines logged for a run of failures with these errors, in order.
std::vector<std::string> LinesOf(EventBackoff& backoff, const std::vector<std::string>& errors) {
  std::vector<std::string> lines;
  for (const auto& error : errors) {
    if (auto line = backoff.Failed(error).line) lines.push_back(*line);
  }
  return lines;
}

TEST(UsbEventBackoff, LogsEachKindOfErrorOncePerRunOfFailures) {
  EventBackoff backoff;
  std::vector<std::string> run(100, "LIBUSB_ERROR_IO");
  run.insert(run.end(), 100, "LIBUSB_ERROR_OTHER");
  for (int i = 0; i < 50; ++i) {
    run.push_back("LIBUSB_ERROR_IO");
    run.push_back("LIBUSB_ERROR_OTHER");
  }
  auto lines = LinesOf(backoff, run);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("LIBUSB_ERROR_IO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("LIBUSB_ERROR_OTHER"), std::string::npos) << lines[1];

  // After a recovery, the same error is news again.
  ASSERT_TRUE(backoff.Succeeded());
  lines = LinesOf(backoff, {"LIBUSB_ERROR_IO", "LIBUSB_ERROR_IO"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("LIBUSB_ERROR_IO"), std::string::npos) << lines[0];
}

TEST(UsbEventBackoff, PausesGrowToTheBoundAndStartAfreshAfterASuccess) {
  EventBackoff backoff;
  std::vector<std::chrono::milliseconds> pauses{backoff.Failed("LIBUSB_ERROR_IO").pause};
  // Whatever the kinds, failures in a row make the pause grow.
  for (int i = 0; pauses.back() < kEventRetryPauseMost && i < 64; ++i) {
    pauses.push_back(backoff.Failed(i % 2 ? "LIBUSB_ERROR_IO" : "LIBUSB_ERROR_OTHER").pause);
    EXPECT_GT(pauses.back(), pauses[pauses.size() - 2]);
  }
  EXPECT_EQ(pauses.front(), kEventRetryPauseFirst);
  EXPECT_EQ(pauses.back(), kEventRetryPauseMost) << "reached the bound";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(backoff.Failed("LIBUSB_ERROR_IO").pause, kEventRetryPauseMost);

  ASSERT_TRUE(backoff.Succeeded());
  EXPECT_EQ(backoff.Failed("LIBUSB_ERROR_IO").pause, kEventRetryPauseFirst);
}

TEST(UsbEventBackoff, RecoveryIsOneLineWithTheCountOfFailures) {
  struct Case {
    int failures;
    std::string says;
  };
  for (const Case& c : {Case{1, "after 1 failure"}, Case{7, "after 7 failures"}}) {
    EventBackoff backoff;
    EXPECT_EQ(backoff.Succeeded(), std::nullopt) << "a success without failures is silent";
    for (int i = 0; i < c.failures; ++i) backoff.Failed("LIBUSB_ERROR_IO");
    const auto line = backoff.Succeeded();
    ASSERT_TRUE(line) << c.failures;
    EXPECT_TRUE(line->ends_with(c.says)) << *line;
    EXPECT_EQ(backoff.Succeeded(), std::nullopt) << "recovery is logged once";
  }
}

}  // namespace
