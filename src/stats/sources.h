// Where the collectors read the host: the roots of the kernel's /proc and
// /sys trees, the file system whose use is shown, the USB lister, and the
// length of the CPU sample. The daemon uses the defaults; tests point them
// at fixture trees and stand-in programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace stats {

// The CPU load is the share of busy time over this sample.
inline constexpr std::chrono::milliseconds kCpuSampleInterval{1000};

struct Sources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path diskRoot = "/";
  // A bare name is looked up in PATH; a name with a slash is run as given.
  std::string lsusb = "lsusb";
  std::chrono::milliseconds cpuSample = kCpuSampleInterval;
};

}  // namespace stats
