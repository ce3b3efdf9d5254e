// Start-up of the built daemon in a temporary working directory: options,
// the log's destination, the configuration file, the fatal configuration
// errors and their statuses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon.h"

using namespace std::chrono_literals;
using testing_support::Daemon;
using testing_support::DaemonOptions;
using testing_support::SyslogSocket;
using testing_support::TempDir;

namespace {

constexpr auto kExitWait = 20s;
const std::string kEmptyConfig =
    "KAVLO_IDENTIFIER=\nKAVLO_ACTIVATION_CODE=\nKAVLO_KAVLO_ID=\nKAVLO_CONNECTION_STRING=\n"
    "KAVLO_PERIPHERALS=\nKAVLO_TOKEN=\n";
const std::string kUsageTail = ":\n  -v\toutput log to stdout\n";
// A back end address where nothing listens: every request is refused at once.
const std::string kRefusedUrl = "http://127.0.0.1:1/";
#if defined(__x86_64__)
const std::string kPlatform = "linux amd64(64)";
#elif defined(__arm__)
const std::string kPlatform = "linux arm(32)";
#else
const std::string kPlatform = "";
#endif

}  // namespace

TEST(Startup, HelpAndUndefinedOptions) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\n"},
  };
  for (const auto& c : cases) {
    Daemon d({.args = c.args, .env = {}, .workdir = dir.path()});
    ASSERT_EQ(d.WaitExit(kExitWait), c.status) << c.args[0];
    const std::string err = d.Stderr();
    EXPECT_EQ(err.rfind(c.first_line + "Usage of ", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(kUsageTail)) << err;
    EXPECT_EQ(d.Stdout(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "kavlo.conf"))
        << "options are parsed before the configuration file is made";
  }
}

// A reachable system log takes every entry, one message each, with the
// priority, the tag and the pid before the entry; -v sends them to standard
// output instead.
TEST(Startup, LogGoesToTheSystemLogOrWithVerboseToStandardOutput) {
  const std::string version_entry = "Running kavlo version v2.5.1\n " + kPlatform + "\n";
  const std::string down_entry = "unable to connect to Orvan Core\n";
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "no option");
    SyslogSocket syslog;
    TempDir dir;
    dir.Write(".env", "KAVLO_CORE_API_URL=" + kRefusedUrl + "\n");
    Daemon d({.args = verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{},
              .env = {{"KAVLO_SYSLOG_SOCKET", syslog.path()}},
              .workdir = dir.path()});
    ASSERT_EQ(d.WaitExit(kExitWait), 42) << d.Output();
    EXPECT_EQ(d.Stderr(), "");

    // The daemon has ended: what it sent is queued on the socket.
    std::vector<std::string> messages;
    while (auto packet = syslog.Receive(0ms)) messages.push_back(*packet);
    if (verbose) {
      EXPECT_EQ(messages, std::vector<std::string>{});
      EXPECT_NE(d.Stdout().find(" " + version_entry), std::string::npos) << d.Stdout();
      EXPECT_NE(d.Stdout().find(" " + down_entry), std::string::npos) << d.Stdout();
      continue;
    }
    EXPECT_EQ(d.Stdout(), "");
    const std::regex form("<5>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} kavlo\\[" +
                          std::to_string(d.pid()) +
                          "\\]: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([\\s\\S]*)");
    std::vector<std::string> entries;
    for (const auto& m : messages) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(m, match, form)) << m;
      entries.push_back(match[1]);
    }
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), version_entry);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), down_entry), 1);
  }
}

TEST(Startup, FreshDirectoryGetsSixEmptyKeysThenBindingFails) {
  TempDir dir;
  Daemon d({.args = {}, .env = {}, .workdir = dir.path()});
  ASSERT_EQ(d.WaitExit(kExitWait), 1);
  EXPECT_EQ(dir.Read("kavlo.conf"), kEmptyConfig);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "kavlo.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without ".env" the new file is not read either, so the first variable in
  // field order is missing.
  EXPECT_EQ(d.Count("Failed to load environment variable: required key "
                    "KAVLO_CONNECTION_STRING missing value\n"),
            1)
      << d.Output();
}

TEST(Startup, ExistingConfigIsNeitherCreatedNorRewritten) {
  TempDir dir;
  dir.Write("kavlo.conf", "");
  dir.Write(".env", "KAVLO_CONNECTION_STRING=\nKAVLO_KAVLO_ID=\n");
  Daemon d({.args = {"-v"}, .env = {}, .workdir = dir.path()});
  ASSERT_EQ(d.WaitExit(kExitWait), 1);
  EXPECT_EQ(dir.Read("kavlo.conf"), "");
  EXPECT_TRUE(d.WaitFor(
      "Failed to load environment variable: required key KAVLO_IDENTIFIER missing value", 1s))
      << d.Output();
}

TEST(Startup, ConfigThatCannotBeCreatedEndsWithStatusOne) {
  TempDir dir;
  const auto workdir = dir.path() / "gone";
  std::filesystem::create_directory(workdir);
  Daemon d({.args = {}, .env = {}, .workdir = workdir, .remove_workdir = true});
  ASSERT_EQ(d.WaitExit(kExitWait), 1);
  const std::string out = d.Output();
  EXPECT_NE(out.find("Failed to create config file: "), std::string::npos) << out;
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
}

TEST(Startup, ConfigThatIsADirectoryIsSkippedNotCreated) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "kavlo.conf");
  dir.Write(".env", "KAVLO_CORE_API_URL=" + kRefusedUrl + "\n");
  Daemon d({.args = {}, .env = {}, .workdir = dir.path()});
  ASSERT_EQ(d.WaitExit(kExitWait), 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "kavlo.conf"));
  EXPECT_NE(d.Output().find("required key KAVLO_CONNECTION_STRING missing value"),
            std::string::npos)
      << d.Output();
}

TEST(Startup, VersionLineThenBackEndDownEndsWithStatus42) {
  TempDir dir;
  dir.Write(".env", "KAVLO_CORE_API_URL=" + kRefusedUrl + "\n");
  Daemon d({.args = {"-v"}, .env = {}, .workdir = dir.path()});
  ASSERT_EQ(d.WaitExit(kExitWait), 42) << d.Output();
  const std::string out = d.Output();
  EXPECT_NE(out.find(" Running kavlo version v2.5.1\n " + kPlatform + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(d.Count(" unable to connect to Orvan Core\n"), 1) << out;
  EXPECT_EQ(out.find("POST"), std::string::npos) << "no enrolment step runs";
}

TEST(Startup, ProcessEnvironmentAloneIsEnough) {
  TempDir dir;
  dir.Write("kavlo.conf", "");
  Daemon d({.args = {},
            .env = {{"KAVLO_CONNECTION_STRING", ""},
                    {"KAVLO_KAVLO_ID", ""},
                    {"KAVLO_IDENTIFIER", ""},
                    {"KAVLO_ACTIVATION_CODE", ""},
                    {"KAVLO_PERIPHERALS", ""},
                    {"KAVLO_TOKEN", ""},
                    {"KAVLO_CORE_API_URL", kRefusedUrl}},
            .workdir = dir.path()});
  EXPECT_EQ(d.WaitExit(kExitWait), 42) << d.Output();
}

// KAVLO_QUEUE_TYPE and KAVLO_PRINT_CONFIRM, from ".env" like the other
// settings: an unknown value ends the daemon with status 1 before its first
// pass, naming it; the known ones (and none) go on to the pass, which finds
// the back end down.
TEST(Startup, UnknownSettingValuesAreRefusedBeforeThePass) {
  struct Case {
    std::string setting;
    std::string value;
    int status;
  } cases[] = {
      {"KAVLO_QUEUE_TYPE", "", 42},       {"KAVLO_QUEUE_TYPE", "classic", 42},
      {"KAVLO_QUEUE_TYPE", "quorum", 42}, {"KAVLO_QUEUE_TYPE", "Quorum", 1},
      {"KAVLO_QUEUE_TYPE", "stream", 1},  {"KAVLO_QUEUE_TYPE", "quorum ", 1},
      {"KAVLO_PRINT_CONFIRM", "", 42},    {"KAVLO_PRINT_CONFIRM", "on", 42},
      {"KAVLO_PRINT_CONFIRM", "off", 42}, {"KAVLO_PRINT_CONFIRM", "yes", 1},
  };
  for (const auto& c : cases) {
    const std::string setting = c.setting + "=\"" + c.value + "\"";
    SCOPED_TRACE(setting);
    TempDir dir;
    dir.Write(".env", "KAVLO_CORE_API_URL=" + kRefusedUrl + "\n" + setting + "\n");
    Daemon d({.args = {"-v"}, .env = {}, .workdir = dir.path()});
    ASSERT_EQ(d.WaitExit(kExitWait), c.status) << d.Output();
    const std::string refusal = setting + (c.setting == "KAVLO_QUEUE_TYPE"
                                               ? " is not a queue type: \"classic\" or \"quorum\"\n"
                                               : " is neither \"on\" nor \"off\"\n");
    EXPECT_EQ(d.Count(refusal), c.status == 1 ? 1 : 0) << d.Output();
    EXPECT_EQ(d.Count("unable to connect to Orvan Core"), c.status == 42 ? 1 : 0) << d.Output();
  }
}
