#include "stats/host.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "stats/collector_io.h"

namespace stats {

namespace {

constexpr std::uint64_t kMegabyte = 1048576;
constexpr std::uint64_t kGigabyte = 1073741824;

double percent(double part, double whole) {
  return whole == 0 ? 0 : part / whole * 100;
}

}  // namespace

std::string getHostName(const Sources& sources) {
  auto content = ReadSmallFile(sources.proc / "sys/kernel/hostname");
  if (!content) {
    PrintFailure("Error getting hostname:", content.error().text());
    return kNotAvailable;
  }
  // The file ends with a line break that is not part of the name.
  std::string name = *content;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::string formatUptime(double seconds) {
  // Whole minutes as a 32-bit number; an uptime beyond that (4000 years)
  // stops at its largest value instead of overflowing.
  const double minutesExact = std::trunc(seconds / 60);
  const std::int32_t minutes = minutesExact >= std::numeric_limits<std::int32_t>::max()
                                   ? std::numeric_limits<std::int32_t>::max()
                               : minutesExact <= std::numeric_limits<std::int32_t>::min()
                                   ? std::numeric_limits<std::int32_t>::min()
                                   : static_cast<std::int32_t>(minutesExact);
  const std::int32_t hours = minutes / 60;
  const std::int32_t days = hours / 24;
  return fmt::format("{} days, {} hours, {} minutes\n", days, hours % 24, minutes % 60);
}

std::string getUptime(const Sources& sources) {
  auto content = ReadSmallFile(sources.proc / "uptime");
  if (!content) {
    PrintFailure("Error reading /proc/uptime:", content.error().text());
    return kNotAvailable;
  }
  std::istringstream fields(*content);
  std::string first;
  if (!(fields >> first)) {
    PrintFailure("Error parsing uptime:", "the file is empty");
    return kNotAvailable;
  }
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(first.c_str(), &end);
  if (end == first.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(seconds)) {
    PrintFailure("Error parsing uptime:", "not a number of seconds: \"" + first + "\"");
    return kNotAvailable;
  }
  return formatUptime(seconds);
}

std::string formatDate(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const long minutes = std::labs(offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string getDate() {
  return formatDate(std::time(nullptr));
}

common::Result<CpuTimes> readCpuTimes(const Sources& sources) {
  const auto path = sources.proc / "stat";
  auto content = ReadSmallFile(path);
  if (!content) return common::Fail(content.error());
  std::istringstream in(content->substr(0, content->find('\n')));
  std::string label;
  CpuTimes t;
  in >> label >> t.user >> t.nice >> t.system >> t.idle;
  if (label != "cpu" || !in) {
    return common::Fail(path.string() + " does not begin with the aggregate \"cpu\" line");
  }
  // Older kernels stop after idle; the later counters then stay zero.
  in >> t.iowait >> t.irq >> t.softirq >> t.steal;
  return t;
}

std::string formatCpuUsage(const CpuTimes& before, const CpuTimes& after) {
  double usage = 0;
  if (after.Busy() > before.Busy()) {
    if (after.Total() <= before.Total()) {
      usage = 100;
    } else {
      usage = static_cast<double>(after.Busy() - before.Busy()) /
              static_cast<double>(after.Total() - before.Total()) * 100;
      usage = std::clamp(usage, 0.0, 100.0);
    }
  }
  return fmt::format("CPU Usage: {:.2f}%\n", usage);
}

std::string getcpuUsage(const Sources& sources) {
  auto before = readCpuTimes(sources);
  if (before) std::this_thread::sleep_for(sources.cpuSample);
  auto after = before ? readCpuTimes(sources) : before;
  if (!after) {
    PrintFailure("Error getting CPU usage:", after.error().text());
    return kNotAvailable;
  }
  return formatCpuUsage(*before, *after);
}

std::string getMemoryUsage(const Sources& sources) {
  const auto path = sources.proc / "meminfo";
  auto content = ReadSmallFile(path);
  if (!content) {
    PrintFailure("Error getting memory usage:", content.error().text());
    return kNotAvailable;
  }
  // "Name:   1234 kB" per line; the counters are in KiB.
  std::map<std::string, std::uint64_t> kib;
  std::istringstream lines(*content);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    std::uint64_t n = 0;
    if (value >> n) kib[line.substr(0, colon)] = n;
  }
  if (!kib.count("MemTotal") || kib["MemTotal"] == 0 || !kib.count("MemFree")) {
    PrintFailure("Error getting memory usage:", path.string() + " has no MemTotal or MemFree");
    return kNotAvailable;
  }
  const auto bytes = [&](const char* name) { return static_cast<std::int64_t>(kib[name]) * 1024; };
  const std::int64_t total = bytes("MemTotal");
  const std::int64_t free = bytes("MemFree");
  // Page cache and reclaimable slab are free for the taking; a kernel whose
  // counters do not add up shows 0 used rather than a negative amount.
  const std::int64_t used = std::max<std::int64_t>(
      0, total - free - bytes("Buffers") - (bytes("Cached") + bytes("SReclaimable")));
  return fmt::format("Total: {} MB\nFree: {} MB\nUsed: {} MB\nUsed Percent: {:.2f}%\n",
                     total / static_cast<std::int64_t>(kMegabyte),
                     free / static_cast<std::int64_t>(kMegabyte),
                     used / static_cast<std::int64_t>(kMegabyte),
                     percent(static_cast<double>(used), static_cast<double>(total)));
}

std::string formatDiskUsage(std::uint64_t total, std::uint64_t free, std::uint64_t used) {
  return fmt::format(
      "Total: {} GB\nFree: {} GB\nUsed: {} GB\nUsed Percent: {:.2f}%\n", total / kGigabyte,
      free / kGigabyte, used / kGigabyte,
      percent(static_cast<double>(used), static_cast<double>(used) + static_cast<double>(free)));
}

std::string getDiskUsage(const Sources& sources) {
  struct statvfs st {};
  if (::statvfs(sources.diskRoot.c_str(), &st) != 0) {
    PrintFailure("Error getting disk usage:",
                 "statfs " + sources.diskRoot.string() + ": " + std::strerror(errno));
    return kNotAvailable;
  }
  // Block counts are in units of the fragment size.
  const std::uint64_t unit = st.f_frsize;
  const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * unit;
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * unit;
  const std::uint64_t used = (static_cast<std::uint64_t>(st.f_blocks) - st.f_bfree) * unit;
  return formatDiskUsage(total, free, used);
}

}  // namespace stats
