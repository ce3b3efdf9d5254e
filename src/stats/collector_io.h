// What every collector shares: reading a small kernel file whole, and the
// failure message on standard output (collectors never log: a failure is a
// line on standard output and a fallback on the page).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace stats {

// The collectors' fallback for a value that cannot be read.
inline constexpr const char* kNotAvailable = "N/A";

// Kernel files under /proc and /sys are a few KiB; anything longer is not
// the file the collector expects.
inline constexpr std::size_t kMaxKernelFileBytes = 1 << 20;

// The whole content, or "open PATH: REASON" / "read PATH: REASON" / "PATH is
// longer than N bytes".
common::Result<std::string> ReadSmallFile(const std::filesystem::path& path);

// Writes "LABEL TEXT\n" to standard output in one write, so that lines of
// requests running at once do not interleave.
void PrintFailure(std::string_view label, std::string_view text);

// Writes `line` as it is, in one write.
void PrintLine(std::string_view line);

// `s` without leading and trailing white space.
std::string Trim(std::string_view s);

}  // namespace stats
