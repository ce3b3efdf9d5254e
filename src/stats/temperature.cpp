/*
 * Reads temperatures from the hwmon and thermal trees under `sources.sys` and turns each into a
 * line of text. hwmon files directly in the chip directories come first, then those under
 * `device`; the thermal zones are read when neither search finds a file. Both readers scale the
 * raw values by 1/1000 and gather problems in one shared `Warnings`. A single warning replaces the
 * whole list with `kNotAvailable`, while finding no sensors gives an empty list and no message.
 */
#include "stats/temperature.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "stats/collector_io.h"

namespace stats {

namespace fs = std::filesystem;

namespace {

struct Reading {
  std::string key;
  double celsius = 0;
};

// Files that could not be used; any one fails the whole reading.
struct Warnings {
  int count = 0;
  std::string first;
  void Add(std::string text) {
    // Keeps the first text but counts them all, so the printed failure names one cause and the
    // total.
    if (count++ == 0) first = std::move(text);
  }
};

// A directory that is absent or can't be opened gives an empty list, not a warning; callers take
// that as no sensors here.
std::vector<fs::path> entriesOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

// hwmon*/SUBDIR/temp*_* in the order of their paths (SUBDIR "" or "device").
std::vector<fs::path> hwmonTemperatureFiles(const fs::path& hwmonRoot, const char* subdir) {
  std::vector<fs::path> files;
  for (const auto& mon : entriesOf(hwmonRoot)) {
    if (!mon.filename().string().starts_with("hwmon")) continue;
    for (const auto& file : entriesOf(mon / subdir)) {
      const std::string name = file.filename().string();
      // The search starts after "temp", so every file returned has an underscore, which
      // `readHwmon` relies on to split the name.
      if (name.starts_with("temp") && name.find('_', 4) != std::string::npos) {
        files.push_back(file);
      }
    }
  }
  // Orders by bytes, not by number: temp10_input comes before temp1_input, since '0' sorts before
  // '_'.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return files;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<double> parseNumber(const std::string& text) {
  const std::string t = Trim(text);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The empty check is needed because strtod leaves `end` at the terminator for an empty string,
  // which would pass as 0.
  if (t.empty() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long long> parseInteger(const std::string& text) {
  const std::string t = Trim(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an earlier ERANGE would
  // reject a good value.
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

// With chip name "coretemp", label "Core 0" and 45000 in temp1_input, the reading is
// "coretemp_core0_input" at 45.0. temp1_crit_alarm splits at the first underscore and ends in
// "critalarm".
std::vector<Reading> readHwmon(const std::vector<fs::path>& files, Warnings& warnings) {
  std::vector<Reading> readings;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const auto underscore = name.find('_');
    const std::string prefix = name.substr(0, underscore);
    const std::string rest = name.substr(underscore + 1);
    if (rest == "label") continue;

    std::string label;
    // The label is optional: without one the key is just chip name and suffix, and no warning is
    // added.
    if (auto text = ReadSmallFile(file.parent_path() / (prefix + "_label"))) {
      label = lower(Trim(*text));
      label.erase(std::remove(label.begin(), label.end(), ' '), label.end());
      label += "_";
    }
    auto chipName = ReadSmallFile(file.parent_path() / "name");
    if (!chipName) {
      warnings.Add(chipName.error().text());
      continue;
    }
    std::string suffix = lower(rest);
    suffix.erase(std::remove(suffix.begin(), suffix.end(), '_'), suffix.end());

    auto value = ReadSmallFile(file);
    if (!value) {
      warnings.Add(value.error().text());
      continue;
    }
    auto milli = parseNumber(*value);
    if (!milli) {
      warnings.Add(file.string() + " holds no number");
      continue;
    }
    readings.push_back({Trim(*chipName) + "_" + label + suffix, *milli / 1000});
  }
  return readings;
}

std::vector<Reading> readThermalZones(const fs::path& thermalRoot, Warnings& warnings) {
  std::vector<fs::path> zones;
  for (const auto& dir : entriesOf(thermalRoot)) {
    if (dir.filename().string().starts_with("thermal_zone")) zones.push_back(dir);
  }
  std::sort(zones.begin(), zones.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::vector<Reading> readings;
  for (const auto& zone : zones) {
    auto type = ReadSmallFile(zone / "type");
    if (!type) {
      warnings.Add(type.error().text());
      continue;
    }
    auto temp = ReadSmallFile(zone / "temp");
    if (!temp) {
      warnings.Add(temp.error().text());
      continue;
    }
    // Stricter than the hwmon path: a fraction such as "45.5" is a warning here.
    auto milli = parseInteger(*temp);
    if (!milli) {
      warnings.Add((zone / "temp").string() + " holds no integer");
      continue;
    }
    readings.push_back({Trim(*type), static_cast<double>(*milli) / 1000});
  }
  return readings;
}

}  // namespace

std::vector<std::string> getCpuTemp(const Sources& sources) {
  const fs::path hwmon = sources.sys / "class/hwmon";
  auto files = hwmonTemperatureFiles(hwmon, "");
  if (files.empty()) files = hwmonTemperatureFiles(hwmon, "device");

  Warnings warnings;
  const std::vector<Reading> readings =
      files.empty() ? readThermalZones(sources.sys / "class/thermal", warnings)
                    : readHwmon(files, warnings);
  if (warnings.count > 0) {
    PrintFailure("Error getting temperature information:",
                 fmt::format("Number of warnings: {} (first: {})", warnings.count, warnings.first));
    return {kNotAvailable};
  }
  std::vector<std::string> texts;
  for (const auto& r : readings) {
    texts.push_back(fmt::format("Sensor: {}, Temperature: {:.2f}\u00b0C\n", r.key, r.celsius));
  }
  return texts;
}

}  // namespace stats
