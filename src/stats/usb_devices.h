// The USB devices the operating system sees, as the USB lister `lsusb`
// prints them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "stats/sources.h"

namespace stats {

struct SystemUSBDevice {
  std::string Id;           // vendor:product as printed
  std::string Bus;          // the bus number as printed
  std::string Device;       // the device number without its colon
  std::string Description;  // the rest of the line

  bool operator==(const SystemUSBDevice&) const = default;
};

// lsusb prints one line of about 80 bytes per device; a full bus is 127
// devices. Output beyond this is not lsusb's: the run fails.
inline constexpr std::size_t kMaxLsusbOutputBytes = 256 * 1024;
// lsusb reads sysfs and its device database and is done in tens of
// milliseconds; a run that takes longer is stuck (a hung device) and is
// killed, so the page still arrives.
inline constexpr std::chrono::seconds kLsusbTimeout{5};


// Runs `program` without arguments and without a shell (a bare name is
// looked up in PATH), with standard input and error on /dev/null, and
// returns its standard output. Fails when it cannot be started, ends with a
// non-zero status or a signal, writes more than `maxOutput` bytes, or runs
// longer than `timeout` (it is then killed).
common::Result<std::string> runProgram(const std::string& program, std::size_t maxOutput,
                                       std::chrono::milliseconds timeout);

// The devices in lsusb's output: one per line of more than six fields
// (Bus NNN Device NNN: ID vvvv:pppp Description...).
std::vector<SystemUSBDevice> parseLsusb(std::string_view output);

// The devices lsusb lists; an empty list, and "Error running lsusb:" on
// standard output, when it cannot run or fails.
std::vector<SystemUSBDevice> getSystemUSBDevices(const Sources& sources);

}  // namespace stats
