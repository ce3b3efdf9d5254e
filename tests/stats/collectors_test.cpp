// The host collectors on fixture trees of real machines (a Raspberry Pi, an
// x86 box, sensors only under hwmon*/device, thermal zones only) and on
// small trees that show one fault each: the exact texts, the fallbacks and
// the messages on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/env.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"
#include "stats/host.h"
#include "stats/kavlo_section.h"
#include "stats/network.h"
#include "stats/probe.h"
#include "stats/temperature.h"
#include "stats/usb_devices.h"
#include "support/daemon.h"

using namespace std::chrono_literals;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = STATS_FIXTURES;

// Paths are only put together here, not checked, so a machine without a directory is a valid
// argument and stands for a host that has no files. The sample time of 0 ms lets the two CPU
// readings follow each other at once, since a fixture does not change however long the wait.
stats::Sources FixtureSources(const std::string& machine) {
  stats::Sources s;
  s.proc = kFixtures / machine / "proc";
  s.sys = kFixtures / machine / "sys";
  s.cpuSample = 0ms;
  return s;
}

// What `collect` returns and prints on standard output.
template <typename F>
auto Collect(F collect, std::string& printed) {
  // The call has to lie between starting and fetching the capture. Googletest allows one capture
  // of standard output at a time, so calls of Collect must not be nested.
  testing::internal::CaptureStdout();
  auto value = collect();
  printed = testing::internal::GetCapturedStdout();
  return value;
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the content is on disk
  // before the caller goes on to read or run the file.
  std::ofstream(path) << content;
}

void WriteScript(const fs::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  // The kernel runs a script only if its execute bit is set. The call replaces the old mode, so
  // the file ends with read, write and execute for the owner alone.
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(HostCollectors, ReadTheFixtureOfAPi) {
  const auto pi = FixtureSources("pi");
  std::string printed;
  EXPECT_EQ(stats::getHostName(pi), "kavlo-shop-7");
  EXPECT_EQ(stats::getUptime(pi), "1 days, 1 hours, 1 minutes\n");
  // Same file twice: busy has not grown.
  EXPECT_EQ(Collect([&] { return stats::getcpuUsage(pi); }, printed), "CPU Usage: 0.00%\n");
  // Used = 948280 - 514816 - 31744 - (215040 + 17408) kB = 169272 kB.
  EXPECT_EQ(stats::getMemoryUsage(pi),
            "Total: 926 MB\nFree: 502 MB\nUsed: 165 MB\nUsed Percent: 17.85%\n");
  // The text dates from the one captured call, the CPU reading: a successful collector returns its
  // text and prints nothing.
  EXPECT_EQ(printed, "");
}

TEST(HostCollectors, UptimeTexts) {
  struct Case {
    // Seconds are cut off, not rounded: 59.9 s is still 0 minutes, and 59 * 60 + 59 s past day 400
    // stays at 59 minutes. The huge value is held at 2147483647 minutes, which is 1491308 days of
    // 1440 minutes with 127 minutes left, hence 2 hours and 7 minutes.
    double seconds;
    std::string text;
  } cases[] = {{59.9, "0 days, 0 hours, 0 minutes\n"},
               {90061, "1 days, 1 hours, 1 minutes\n"},
               {3600 * 24 * 400 + 59 * 60 + 59, "400 days, 0 hours, 59 minutes\n"},
               {1e300, "1491308 days, 2 hours, 7 minutes\n"}};  // 2^31-1 minutes, no overflow
  for (const auto& c : cases) EXPECT_EQ(stats::formatUptime(c.seconds), c.text) << c.seconds;
}

TEST(HostCollectors, UnreadableProcFilesGiveNotAvailableAndTheirMessage) {
  TempDir dir;
  WriteFile(dir.path() / "empty/uptime", "");
  // The file can be read and its line is well formed, but there is no total to calculate from.
  // This reaches the check behind the open, unlike the missing directory.
  WriteFile(dir.path() / "empty/meminfo", "MemFree: 1 kB\n");
  WriteFile(dir.path() / "empty/stat", "intr 1 2 3\n");
  WriteFile(dir.path() / "garbage/uptime", "up-a-while 12\n");
  stats::Sources missing, empty, garbage;
  missing.proc = dir.path() / "missing";
  empty.proc = dir.path() / "empty";
  garbage.proc = dir.path() / "garbage";
  // The loop goes over pointers because a braced list of the objects themselves would hold copies,
  // and the originals would keep their default sample time.
  for (auto* s : {&missing, &empty, &garbage}) s->cpuSample = 0ms;

  struct Case {
    std::function<std::string()> collect;
    // Only the start is compared: the messages end in details such as the system's error text, and
    // the start is enough to tell which step failed.
    std::string printedPrefix;
  } cases[] = {
      {[&] { return stats::getHostName(missing); },
       "Error getting hostname: open " + missing.proc.string() + "/sys/kernel/hostname: No such"},
      {[&] { return stats::getUptime(missing); },
       "Error reading /proc/uptime: open " + missing.proc.string() + "/uptime: No such"},
      {[&] { return stats::getUptime(empty); }, "Error parsing uptime: the file is empty\n"},
      {[&] { return stats::getUptime(garbage); }, "Error parsing uptime: not a number"},
      {[&] { return stats::getcpuUsage(missing); }, "Error getting CPU usage: open "},
      {[&] { return stats::getcpuUsage(empty); },
       "Error getting CPU usage: " + empty.proc.string() +
           "/stat does not begin with the aggregate"},
      {[&] { return stats::getMemoryUsage(missing); }, "Error getting memory usage: open "},
      {[&] { return stats::getMemoryUsage(empty); },
       "Error getting memory usage: " + empty.proc.string() + "/meminfo has no MemTotal"},
  };
  for (const auto& c : cases) {
    std::string printed;
    EXPECT_EQ(Collect(c.collect, printed), "N/A") << c.printedPrefix;
    EXPECT_TRUE(printed.starts_with(c.printedPrefix)) << printed;
    // The first line break must also be the last character, so each failure takes exactly one
    // line. The test with ends_with is needed for empty output, where find gives npos and size() -
    // 1 wraps round to the same value.
    EXPECT_TRUE(printed.ends_with("\n") && printed.find('\n') == printed.size() - 1) << printed;
  }
}

TEST(HostCollectors, CpuUsageFromTwoReadings) {
  stats::CpuTimes idleBox{.user = 100, .idle = 900};
  // The reading comes in by value, so idleBox stays the common first reading for every case and
  // only the copy grows.
  auto busier = [](stats::CpuTimes t, std::uint64_t busy, std::uint64_t idle) {
    t.user += busy;
    t.idle += idle;
    return t;
  };
  // The percentage is the growth of busy divided by the growth of the total. 25 busy and 75 idle
  // give 25 / 100, and 1 busy and 2 idle give 1 / 3, shown as 33.33. With no growth at all the
  // divisor would be 0, and the expected text is 0.00.
  struct Case {
    stats::CpuTimes after;
    std::string text;
  } cases[] = {
      {idleBox, "CPU Usage: 0.00%\n"},                 // nothing grew
      {busier(idleBox, 0, 50), "CPU Usage: 0.00%\n"},  // only idle grew
      {busier(idleBox, 25, 75), "CPU Usage: 25.00%\n"},
      {busier(idleBox, 1, 2), "CPU Usage: 33.33%\n"},
      {busier(idleBox, 10, 0), "CPU Usage: 100.00%\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stats::formatCpuUsage(idleBox, c.after), c.text);
  // Busy grew while the total did not (a counter went back): 100.
  stats::CpuTimes idleWentBack = busier(idleBox, 10, 0);
  // Busy goes from 100 to 110 while idle falls from 900 to 880, so the total drops from 1000 to
  // 990. A plain unsigned difference of the totals would wrap to a huge number here.
  idleWentBack.idle -= 20;
  EXPECT_EQ(stats::formatCpuUsage(idleBox, idleWentBack), "CPU Usage: 100.00%\n");

  // Every counter of the aggregate line counts, the per-CPU lines do not.
  auto t = stats::readCpuTimes(FixtureSources("pi"));
  // An assertion that ends the test, because the lines below dereference the result.
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->Busy(), 10132153u + 290696 + 3084719 + 16683 + 25195);
  EXPECT_EQ(t->idle, 46828483u);
}

TEST(HostCollectors, MemoryAndDiskTruncateToWholeUnits) {
  TempDir dir;
  // 1.5 MiB free of 4 GiB, nothing cached.
  WriteFile(dir.path() / "meminfo", "MemTotal: 4194304 kB\nMemFree: 1536 kB\n");
  stats::Sources s;
  s.proc = dir.path();
  // Used is 4194304 - 1536 = 4192768 kB, or 4094.5 MB. Each figure is cut on its own, so Free and
  // Used need not add up to Total: 1 + 4094 against 4096. The percentage comes from the uncut
  // values; 4094 / 4096 would give 99.95.
  EXPECT_EQ(stats::getMemoryUsage(s),
            "Total: 4096 MB\nFree: 1 MB\nUsed: 4094 MB\nUsed Percent: 99.96%\n");

  const std::uint64_t gib = 1ull << 30;
  // The arguments are 7.9, 5.9 and 2 GiB, multiplied before the division so that integer
  // arithmetic keeps the tenths. The share is 2 / 7.9 = 25.32 %, whereas the truncated figures
  // would give 2 / 7 = 28.57 %.
  EXPECT_EQ(stats::formatDiskUsage(gib * 79 / 10, gib * 59 / 10, gib * 2),
            "Total: 7 GB\nFree: 5 GB\nUsed: 2 GB\nUsed Percent: 25.32%\n");
  // A file system of size zero must not lead to a division of 0 by 0, which would print as not a
  // number.
  EXPECT_EQ(stats::formatDiskUsage(0, 0, 0),
            "Total: 0 GB\nFree: 0 GB\nUsed: 0 GB\nUsed Percent: 0.00%\n");

  // This asks the real file system below the temporary directory, whose figures differ from host
  // to host, so only the shape of the text can be checked.
  s.diskRoot = dir.path();
  EXPECT_TRUE(std::regex_match(
      stats::getDiskUsage(s),
      std::regex("Total: \\d+ GB\nFree: \\d+ GB\nUsed: \\d+ GB\nUsed Percent: \\d+\\.\\d\\d%\n")));
  s.diskRoot = dir.path() / "missing";
  std::string printed;
  EXPECT_EQ(Collect([&] { return stats::getDiskUsage(s); }, printed), "N/A");
  EXPECT_EQ(printed, "Error getting disk usage: statfs " + s.diskRoot.string() +
                         ": No such file or directory\n");
}

TEST(HostCollectors, DateIsRfc3339InTheLocalZone) {
  // The zone belongs to the whole process, so it is kept here and put back below for the tests
  // that follow.
  const auto zone = common::env::Get("TZ");
  const std::time_t when = 1772373909;  // 2026-03-01 14:05:09 UTC
  // In a POSIX TZ value the sign counts westwards, the reverse of the printed offset: CET-1 is one
  // hour ahead of UTC and gives +01:00, and 3:30 gives -03:30. The half hour shows that the
  // minutes of an offset are kept.
  struct Case {
    const char* tz;
    std::string text;
  } cases[] = {{"UTC", "2026-03-01T14:05:09Z"},
               {"CET-1", "2026-03-01T15:05:09+01:00"},
               {"<-0330>3:30", "2026-03-01T10:35:09-03:30"}};
  for (const auto& c : cases) {
    // Changing the variable alone is not enough; the C library takes it over in tzset, which
    // therefore follows each change.
    common::env::Set("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(stats::formatDate(when), c.text) << c.tz;
  }
  // An unset TZ and an empty one are different settings, so a variable that was not there is
  // removed again instead of being set to an empty text.
  zone ? common::env::Set("TZ", *zone) : common::env::Unset("TZ");
  ::tzset();
  EXPECT_TRUE(std::regex_match(stats::getDate(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

TEST(Temperatures, FixtureMachines) {
  struct Case {
    std::string machine;
    std::vector<std::string> texts;
  } cases[] = {
      {"pi", {"Sensor: cpu_thermal_input, Temperature: 48.31°C\n"}},
      // Path order (hwmon10 before hwmon2); labels lower-cased without
      // blanks; limits count; "_label" files do not; suffix underscores go.
      {"x86",
       {"Sensor: acpitz_input, Temperature: 27.80°C\n",
        "Sensor: coretemp_packageid0_crit, Temperature: 100.00°C\n",
        "Sensor: coretemp_packageid0_critalarm, Temperature: 0.00°C\n",
        "Sensor: coretemp_packageid0_input, Temperature: 45.00°C\n"}},
      {"device", {"Sensor: w1_therm_input, Temperature: -5.25°C\n"}},
      {"zones",
       {"Sensor: acpitz, Temperature: 8.30°C\n", "Sensor: x86_pkg_temp, Temperature: 51.00°C\n"}},
      {"no-such-machine", {}},
  };
  for (const auto& c : cases) {
    std::string printed;
    // A machine without sensors is no error: the list is empty and nothing is printed. The entry
    // "N/A" is left to readings that fail.
    EXPECT_EQ(Collect([&] { return stats::getCpuTemp(FixtureSources(c.machine)); }, printed),
              c.texts)
        << c.machine;
    EXPECT_EQ(printed, "") << c.machine;
  }
}

TEST(Temperatures, OneUnusableFileFailsTheWholeReading) {
  struct Case {
    std::string name;
    // Runs after the good temp1_input is in place, so each case has one usable sensor beside the
    // bad one. A directory under the file's name cannot be read even by root, whom missing
    // permissions would not stop.
    std::function<void(const fs::path& hwmon)> spoil;
  } cases[] = {
      {"a temperature file that cannot be read",
       [](const fs::path& h) { fs::create_directories(h / "temp2_input"); }},
      {"a temperature that is no number",
       [](const fs::path& h) { WriteFile(h / "temp2_input", "hot\n"); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path hwmon = dir.path() / "class/hwmon/hwmon0";
    WriteFile(hwmon / "name", "cpu_thermal\n");
    WriteFile(hwmon / "temp1_input", "48312\n");
    c.spoil(hwmon);
    stats::Sources s;
    s.sys = dir.path();
    std::string printed;
    // The single "N/A" also means that the good 48312 of temp1_input is dropped: the result is
    // never a partial list.
    EXPECT_EQ(Collect([&] { return stats::getCpuTemp(s); }, printed),
              std::vector<std::string>{"N/A"})
        << c.name;
    EXPECT_TRUE(printed.starts_with(
        "Error getting temperature information: Number of warnings: 1 (first: "))
        << printed;
    EXPECT_NE(printed.find("temp2_input"), std::string::npos) << printed;
  }
}

TEST(Network, OnlyIpv4OfTunPppAndEthInTheSystemsOrder) {
  // inet_pton writes the address in network byte order, 4 bytes here and 16 for IPv6; the family
  // stored beside the bytes tells how many of them count.
  auto v4 = [](const char* text) {
    stats::NetAddress a{AF_INET, {}};
    ::inet_pton(AF_INET, text, a.bytes.data());
    return a;
  };
  auto v6 = [](const char* text) {
    stats::NetAddress a{AF_INET6, {}};
    ::inet_pton(AF_INET6, text, a.bytes.data());
    return a;
  };
  // Upper and lower case hex digits are the same number in the source. The bytes 0x0a and 0x01
  // matter for the text, which needs two lower-case digits for each: "0a", "01".
  const std::vector<std::uint8_t> mac{0xB8, 0x27, 0xEB, 0x0a, 0x01, 0xff};
  struct Case {
    std::string name;
    std::vector<stats::NetInterface> interfaces;
    std::vector<stats::IpAddr> rows;
  } cases[] = {
      {"only wlan0 and lo",
       {{"lo", {}, {v4("127.0.0.1"), v6("::1")}}, {"wlan0", mac, {v4("192.168.1.20")}}},
       {}},
      {"eth0 with an IPv4 and an IPv6 address",
       {{"eth0", mac, {v4("10.0.0.7"), v6("fe80::ba27:ebff:fe0a:1ff")}}},
       {{"eth0", "10.0.0.7", "b8:27:eb:0a:01:ff"}}},
      {"IPv4-mapped counts, loopback does not, several rows in order, tunnels have no MAC",
       {{"tun0", {}, {v4("10.8.0.2")}},
        {"eth0",
         mac,
         {v6("::ffff:192.0.2.9"), v4("127.0.0.2"), v6("::ffff:127.0.0.1"), v4("192.0.2.10")}},
        {"ppp0", {}, {v4("100.64.0.1")}},
        {"eth1", mac, {v4("192.0.2.99")}},
        {"ETH0", mac, {v4("192.0.2.98")}}},
       {{"tun0", "10.8.0.2", ""},
        {"eth0", "192.0.2.9", "b8:27:eb:0a:01:ff"},
        {"eth0", "192.0.2.10", "b8:27:eb:0a:01:ff"},
        {"ppp0", "100.64.0.1", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(stats::ipAddrsOf(c.interfaces), c.rows) << c.name;
  // The host's own list never holds another interface.
  for (const auto& row : stats::getIpAddrs()) {
    EXPECT_TRUE(row.Type == "eth0" || row.Type == "tun0" || row.Type == "ppp0") << row.Type;
  }
}

TEST(BoxSection, EnvironmentAndRegistry) {
  // The variables may come from the caller's shell or from another test, so they are removed
  // before the empty section is checked.
  for (const char* name : {"KAVLO_KAVLO_ID", "KAVLO_IDENTIFIER", "KAVLO_ACTIVATION_CODE"}) {
    common::env::Unset(name);
  }
  auto empty = stats::readKavloConf();
  EXPECT_EQ(empty.Id, "");
  EXPECT_EQ(empty.Identifier, "");
  EXPECT_EQ(empty.ActivationCode, "");
  EXPECT_TRUE(empty.Peripherals.empty());

  common::env::Set("KAVLO_KAVLO_ID", "k7");
  common::env::Set("KAVLO_IDENTIFIER", "dev-1");
  common::env::Set("KAVLO_ACTIVATION_CODE", "A1B2");
  peripheral::Peripheral printer;
  printer.KavloUid = "k7";
  printer.VendorId = "04b8";
  printer.ProductId = "0202";
  printer.Type = "RECEIPT_PRINTER";
  printer.Name = "Front printer";
  printer.Supported = true;
  // The insertion must succeed, or the section read below would lack the printer for a reason
  // unrelated to readKavloConf.
  ASSERT_TRUE(
      peripheral::Peripherals().Insert(std::make_shared<peripheral::Driver>(printer, nullptr)));
  auto box = stats::readKavloConf();
  // The registry is shared by the whole process, so the printer is taken out as soon as the
  // section has been read. The section holds its own compact entries and can still be compared
  // afterwards.
  peripheral::Peripherals().Remove(printer.GetVidPid());
  EXPECT_EQ(box.Id, "k7");
  EXPECT_EQ(box.Identifier, "dev-1");
  EXPECT_EQ(box.ActivationCode, "A1B2");
  // The uid is put together from KavloUid, VendorId and ProductId: k7, 04b8 and 0202 give
  // "k7-04b8-0202". The parentheses round the vector keep the preprocessor from taking the commas
  // inside the braces as separators of macro arguments.
  EXPECT_EQ(box.Peripherals,
            (std::vector<peripheral::CompactPeripheral>{
                {"add", "k7-04b8-0202", "RECEIPT_PRINTER", "Front printer", true}}));
}

// The loader puts a whole load into the environment under one hold of its
// lock: a page read meanwhile shows one load or the other, never a mix.
TEST(BoxSection, NeverShowsHalfOfALoad) {
  TempDir dir;
  // The working directory belongs to the whole process, the loader thread included. It is restored
  // before the temporary directory goes out of scope.
  const fs::path saved = fs::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  dir.Write(".env", "KAVLO_CORE_API_URL=http://127.0.0.1:1/\n");
  // One value goes into all three keys, so within a single load they are equal and a difference
  // between any two reveals a mix of loads.
  auto config = [](const std::string& v) {
    return "KAVLO_IDENTIFIER=" + v + "\nKAVLO_ACTIVATION_CODE=" + v + "\nKAVLO_KAVLO_ID=" + v +
           "\nKAVLO_CONNECTION_STRING=\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=\n";
  };
  const std::string loads[] = {config("first"), config("second")};
  dir.Write("first.conf", loads[0]);
  dir.Write("second.conf", loads[1]);
  dir.Write("kavlo.conf", loads[0]);
  // Loaded once before the reader starts. Otherwise the first reads could find values set by an
  // earlier test, such as dev-1 beside A1B2, and count them as a mix.
  ASSERT_TRUE(::kavlo::LoadConfig().has_value());
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 300; ++i) {
      // Replaced whole, as the store does.
      fs::copy_file(dir.path() / (i % 2 ? "second.conf" : "first.conf"), dir.path() / "next.conf",
                    fs::copy_options::overwrite_existing);
      // A rename within one directory replaces the file in a single step. Copying straight over
      // kavlo.conf would let a load meet a half-written file, and a mix could then come from the
      // file instead of the environment.
      fs::rename(dir.path() / "next.conf", dir.path() / "kavlo.conf");
      ASSERT_TRUE(::kavlo::LoadConfig().has_value());
    }
    done = true;
  });
  int mixed = 0, reads = 0;
  // The reader runs without a pause for as long as the 300 loads last, so that many reads fall
  // into the middle of a load. How many there were depends on the machine, and the message below
  // gives the number.
  while (!done) {
    const auto box = stats::readKavloConf();
    ++reads;
    if (box.Identifier != box.ActivationCode || box.Identifier != box.Id) ++mixed;
  }
  // Joined before the directory is changed back and before the temporary files go, since the
  // thread uses both.
  loader.join();
  EXPECT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

TEST(UsbDevices, ParsesLsusbLines) {
  std::ifstream in(kFixtures / "lsusb.txt");
  // Stream buffer iterators take over every byte, blanks and line breaks included, which a parser
  // working by lines and fields depends on.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stats::parseLsusb(text),
            (std::vector<stats::SystemUSBDevice>{
                {"1d6b:0003", "002", "001", "Linux Foundation 3.0 root hub"},
                {"04b8:0202", "001", "004", "Seiko Epson Corp. Receipt Printer M129C/TM-T70"},
                // the device without a description (six fields) is left out
                {"2109:3431", "001", "002", "VIA Labs, Inc. Hub"},
                {"1d6b:0002", "001", "001", "Linux Foundation 2.0 root hub"}}));
}

TEST(UsbDevices, RunsTheListerWithoutAShellAndFallsBackToAnEmptyList) {
  TempDir dir;
  const fs::path fixture = kFixtures / "lsusb.txt";
  struct Case {
    std::string name;
    // In the killed case $$ is the shell's own process number, so the program ends by a signal and
    // not with an exit status; the two have different messages.
    std::string script;  // empty: no program at all
    std::size_t devices;
    std::string printedPrefix;
  } cases[] = {
      {"the lister's output", "exec cat '" + fixture.string() + "'\n", 4, ""},
      {"a lister that fails; its output is discarded", "cat '" + fixture.string() + "'\nexit 1\n",
       0, "Error running lsusb: exit status 1\n"},
      {"a lister that is killed", "kill -9 $$\n", 0, "Error running lsusb: killed by signal 9\n"},
      {"no lister", "", 0,
       "Error running lsusb: exec: \"no-such-lsusb-here\": executable file not found in $PATH\n"},
  };
  for (const auto& c : cases) {
    stats::Sources s;
    if (c.script.empty()) {
      // A name without a slash is searched for in PATH, which leads to the "not found in $PATH"
      // message. The other cases give a full path.
      s.lsusb = "no-such-lsusb-here";
    } else {
      s.lsusb = (dir.path() / "lsusb").string();
      WriteScript(s.lsusb, c.script);
    }
    std::string printed;
    EXPECT_EQ(Collect([&] { return stats::getSystemUSBDevices(s); }, printed).size(), c.devices)
        << c.name;
    EXPECT_EQ(printed.substr(0, c.printedPrefix.size()), c.printedPrefix) << c.name;
  }
}

TEST(UsbDevices, OutputAndTimeAreBounded) {
  TempDir dir;
  const fs::path endless = dir.path() / "endless", stuck = dir.path() / "stuck";
  // yes prints without end, so the limit of 4096 bytes is reached long before the 10 s and is the
  // one that stops the program.
  WriteScript(endless,
              "exec yes 'Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub'\n");
  // With exec the shell becomes sleep, so the process that is killed is the sleeping one. A
  // separate child could outlive the shell and keep the output pipe open.
  WriteScript(stuck, "exec sleep 600\n");
  auto flood = stats::runProgram(endless.string(), 4096, 10s);
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().text(), "output longer than 4096 bytes: killed");

  const auto start = std::chrono::steady_clock::now();
  auto hung = stats::runProgram(stuck.string(), 4096, 300ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().text(), "no answer within 300 ms: killed");
  // The bound is ten times the limit, enough for a slow machine, yet far below the 600 s the
  // program would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Probe, JoinsHostAndPortAndReportsWhatFailed) {
  EXPECT_EQ(stats::joinHostPort("192.0.2.1", "8140"), "192.0.2.1:8140");
  EXPECT_EQ(stats::joinHostPort("puppet.shop.example", "8140"), "puppet.shop.example:8140");
  // The colons of an IPv6 address would run into the one before the port, hence the brackets. An
  // address that already has them, as in the next check, does not get a second pair.
  EXPECT_EQ(stats::joinHostPort("fd00::1", "6001"), "[fd00::1]:6001");
  EXPECT_EQ(stats::joinHostPort("[fd00::1]", "6001"), "[fd00::1]:6001");

  // A listening port of this host, on IPv4 and IPv6 loopback.
  const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const int no = 0;
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then tells which.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string open = std::to_string(ntohs(addr.sin6_port));
  // A port nobody listens on: the listener's, once it is closed.
  const int spare = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in spareAddr{};
  spareAddr.sin_family = AF_INET;
  spareAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(spare, reinterpret_cast<sockaddr*>(&spareAddr), sizeof spareAddr);
  // getsockname reads the length as the size of the buffer and writes the real size back, so it is
  // set anew for the smaller IPv4 structure.
  len = sizeof spareAddr;
  ::getsockname(spare, reinterpret_cast<sockaddr*>(&spareAddr), &len);
  // Read while the socket still holds the port. The socket never listens, and after its close a
  // connection to that port is refused.
  const std::string closed = std::to_string(ntohs(spareAddr.sin_port));
  ::close(spare);

  // localhost may resolve to the IPv4 or the IPv6 loopback address, and the listener answers on
  // both. Names under .invalid are reserved and never resolve; the resolver's reason differs
  // between systems, so that expected text stops in front of it.
  struct Case {
    std::string host, port;
    bool ok;
    std::string printed;
  } cases[] = {
      {"127.0.0.1", open, true, ""},
      {"::1", open, true, ""},
      {"localhost", open, true, ""},
      {"127.0.0.1", closed, false,
       "Failed to connect to 127.0.0.1:" + closed + ": connect: Connection refused\n"},
      {"::1", closed, false,
       "Failed to connect to [::1]:" + closed + ": connect: Connection refused\n"},
      {"", "8140", false, "Failed to connect to :8140: no host is configured\n"},
      {"no-such-host.invalid", "8140", false,
       "Failed to connect to no-such-host.invalid:8140: lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    std::string printed;
    EXPECT_EQ(Collect([&] { return stats::checkIpAndPort(c.host, c.port); }, printed), c.ok)
        << c.host;
    EXPECT_EQ(printed.substr(0, c.printed.size()), c.printed) << c.host;
  }
  ::close(listener);
}

TEST(Probe, AnUnreachableEndpointFailsWithinTheLimit) {
  // A TEST-NET address: nothing answers, the attempt runs into the limit
  // (or the network says at once that there is no route).
  const auto start = std::chrono::steady_clock::now();
  std::string printed;
  EXPECT_FALSE(Collect([] { return stats::checkIpAndPort("192.0.2.1", "5671", 500ms); }, printed));
  // Four times the limit given to the probe: room for a busy machine, but far less than the
  // system's own connect timeout, which can last minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(printed.starts_with("Failed to connect to 192.0.2.1:5671: ")) << printed;
}
