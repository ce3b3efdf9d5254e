// The host's temperatures: one text per sensor, from the hardware-monitor
// files under SYS/class/hwmon, or from the thermal zones under
// SYS/class/thermal when no hardware monitor reports a temperature.
#pragma once

#include <string>
#include <vector>

#include "stats/sources.h"

namespace stats {

// "Sensor: KEY, Temperature: %.2f°C\n" per sensor in path order. One file
// that cannot be read or parsed makes the whole reading fail: the result is
// then {"N/A"} and "Error getting temperature information: Number of
// warnings: N" is printed, with the first failure after it.
std::vector<std::string> getCpuTemp(const Sources& sources);

}  // namespace stats
