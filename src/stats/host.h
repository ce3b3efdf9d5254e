// The host's vital signs as ready-to-show texts: host name, uptime, date,
// CPU load, memory and disk use. Each collector reads its source afresh and
// never fails: when the source cannot be read it prints "LABEL REASON" on
// standard output and returns "N/A".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "common/result.h"
#include "stats/sources.h"

namespace stats {

// The kernel's host name (PROC/sys/kernel/hostname); "Error getting
// hostname:".
std::string getHostName(const Sources& sources);

// "%d days, %d hours, %d minutes\n" from PROC/uptime; "Error reading
// /proc/uptime:" or "Error parsing uptime:".
std::string getUptime(const Sources& sources);
// The text for an uptime of `seconds` (whole minutes, truncated).
std::string formatUptime(double seconds);

// The current time in the local zone, RFC 3339 with whole seconds
// (2026-03-01T14:05:09+01:00, or ...Z at offset zero).
std::string getDate();
std::string formatDate(std::time_t when);

// The aggregate CPU time counters (the "cpu" line of PROC/stat), in ticks.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                steal = 0;
  std::uint64_t Busy() const { return user + nice + system + iowait + irq + softirq + steal; }
  std::uint64_t Total() const { return Busy() + idle; }
};
common::Result<CpuTimes> readCpuTimes(const Sources& sources);
// "CPU Usage: %.2f%%\n" for the busy share between two readings.
std::string formatCpuUsage(const CpuTimes& before, const CpuTimes& after);
// Two readings `sources.cpuSample` apart; "Error getting CPU usage:".
std::string getcpuUsage(const Sources& sources);

// Total, free and used memory in MB and the used share, from PROC/meminfo;
// "Error getting memory usage:".
std::string getMemoryUsage(const Sources& sources);

// Total, free and used space in GB and the used share of the file system at
// `sources.diskRoot`; "Error getting disk usage:".
std::string getDiskUsage(const Sources& sources);
std::string formatDiskUsage(std::uint64_t total, std::uint64_t free, std::uint64_t used);

}  // namespace stats
