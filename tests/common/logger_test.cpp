/*
 * Checks how log entries are formatted and where they go: a system log socket, standard output or
 * standard error. Setup picks the output for the whole process from the verbose flag and from
 * whether the socket can be reached, so its effect outlasts a test. The tests read entries back
 * through a sink function, a file that replaces standard error, or a local socket that plays the
 * system log.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "support/daemon.h"

namespace klog = common::log;
namespace fs = std::filesystem;
using testing_support::SyslogSocket;

namespace {

// Matches one entry with its newline and captures the message after the date prefix. The dot does
// not match a newline, so an entry of several lines does not match.
const std::regex kEntry(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// Sends standard error to a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    // The process id keeps test processes that run at the same time from sharing a file.
    path_ = fs::temp_directory_path() / ("kavlo-log-" + std::to_string(::getpid()));
    int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // This copy of the original descriptor is what the destructor puts back; without it, standard
    // error would stay on the file after the object is gone.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    fs::remove(path_);
  }
  // Opens the file anew on each call, so the text can be read while the capture is still running.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

// A sent entry is queued on the socket already; the wait only bounds a failing test.
constexpr auto kReceiveWait = std::chrono::seconds(1);

}  // namespace

TEST(Logger, EntryHasLocalDatePrefixAndOneNewline) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t when = 1797302758;  // 2026-12-15 02:45:58 UTC
  // A newline is added only when the message does not end in one, so "hello" and "hello\n" give
  // the same entry, while inner newlines stay. The zone is set to UTC above because the prefix
  // shows local time.
  EXPECT_EQ(klog::FormatEntry(when, "hello"), "2026/12/15 02:45:58 hello\n");
  EXPECT_EQ(klog::FormatEntry(when, "hello\n"), "2026/12/15 02:45:58 hello\n");
  EXPECT_EQ(klog::FormatEntry(when, "a\n b\n"), "2026/12/15 02:45:58 a\n b\n");
  EXPECT_EQ(klog::FormatEntry(when, ""), "2026/12/15 02:45:58 \n");
}

TEST(Logger, StylesFormatValues) {
  // Static storage lets the lambda below use the vector without a capture. It also keeps its
  // contents when the test is repeated in one process, hence the clear.
  static std::vector<std::string> entries;
  entries.clear();
  klog::SetSinkForTest([](std::string_view e) { entries.emplace_back(e); });
  klog::Println("failed", common::Error("boom"), 3, true);
  klog::Printf("%s: %s", "Failed to open a channel", common::Error("closed"));
  klog::Print("[api]", "x", 42);
  // The sink is removed before the assertions, since a failing ASSERT leaves the test at once and
  // would skip a later reset.
  klog::SetSinkForTest(nullptr);
  ASSERT_EQ(entries.size(), 3u);
  std::smatch m;
  std::vector<std::string> messages;
  for (const auto& e : entries) {
    ASSERT_TRUE(std::regex_match(e, m, kEntry)) << e;
    messages.push_back(m[1]);
  }
  // Println puts a space between its values, while Print joins them as they are, which gives
  // "[api]x42".
  EXPECT_EQ(messages[0], "failed boom 3 true");
  EXPECT_EQ(messages[1], "Failed to open a channel: closed");
  EXPECT_EQ(messages[2], "[api]x42");
}

TEST(Logger, UnreachableSystemLogFallsBackToStandardErrorEvenWhenVerbose) {
  CapturedStderr err;
  // Verbose chooses standard output only when the socket can be reached, as a later test shows;
  // with this path it must not.
  klog::Setup(true, "/nonexistent/kavlo-test-log");
  EXPECT_EQ(klog::CurrentOutput(), klog::Output::Stderr);
  klog::Println("to stderr");
  EXPECT_NE(err.Text().find(" to stderr\n"), std::string::npos);
}

TEST(Logger, EntriesStayWholeUnderManyThreads) {
  CapturedStderr err;
  klog::Setup(false, "/nonexistent/kavlo-test-log");
  // The first character of a message is read back as the thread's number, so kThreads must not go
  // above 10. Eight threads with 200 entries each make 1600 lines.
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long entries make an interleaving visible if writes were split.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) klog::Println(t, body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(err.Text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    // getline drops the newline that kEntry requires, so it is put back before matching.
    const std::string entry = line + "\n";
    ASSERT_TRUE(std::regex_match(entry, m, kEntry)) << line.substr(0, 80);
    const std::string msg = m[1];
    const int t = msg[0] - '0';
    // Thread 3 writes "3 " and then 3000 times 'd', so a single character from another thread
    // breaks the comparison.
    ASSERT_EQ(msg, std::to_string(t) + " " + std::string(3000, static_cast<char>('a' + t)));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(Logger, SystemLogGetsPriorityTagPidAndPrefix) {
  SyslogSocket syslog;
  klog::Setup(false, syslog.path());
  ASSERT_EQ(klog::CurrentOutput(), klog::Output::Syslog);
  klog::Println("hello syslog");
  // If no packet arrives in time, the empty text fails the match below, so the test reports a
  // failure and does not read an empty optional.
  const std::string packet = syslog.Receive(kReceiveWait).value_or("");
  // The packet carries two times: the syslog header's own, whose day may be padded with a space,
  // and then the usual date prefix of the entry.
  const std::regex want("^<5>[A-Z][a-z]{2} [ 0-9]\\d \\d{2}:\\d{2}:\\d{2} kavlo\\[" +
                        std::to_string(::getpid()) +
                        "\\]: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} hello syslog\\n$");
  EXPECT_TRUE(std::regex_match(packet, want)) << packet;
}

TEST(Logger, VerboseWithReachableSystemLogWritesToStandardOutput) {
  SyslogSocket syslog;
  klog::Setup(true, syslog.path());
  EXPECT_EQ(klog::CurrentOutput(), klog::Output::Stdout);
  klog::Setup(false, "/nonexistent/kavlo-test-log");
}

TEST(Logger, SystemLogGoingAwayNeitherCrashesNorLosesTheEntry) {
  CapturedStderr err;
  SyslogSocket syslog;
  klog::Setup(false, syslog.path());
  syslog.Close();
  // Two entries are sent because both the first one after the socket closes and the ones that
  // follow have to reach standard error.
  klog::Println("after the log went away");
  klog::Println("and once more");
  const std::string text = err.Text();
  EXPECT_NE(text.find(" after the log went away\n"), std::string::npos);
  EXPECT_NE(text.find(" and once more\n"), std::string::npos);
  // The chosen output is process-wide, so the logger is moved off the closed socket before the
  // next test runs.
  klog::Setup(false, "/nonexistent/kavlo-test-log");
}

TEST(Logger, SyslogSocketComesFromTheProcessEnvironment) {
  // An empty value counts as unset here, so both give /dev/log.
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"unset", std::nullopt, "/dev/log"},
      {"empty", "", "/dev/log"},
      {"set", "/run/kavlo-test/log", "/run/kavlo-test/log"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      common::env::Set("KAVLO_SYSLOG_SOCKET", *c.value);
    } else {
      common::env::Unset("KAVLO_SYSLOG_SOCKET");
    }
    EXPECT_EQ(klog::SyslogSocketFromEnv(), c.want) << c.name;
  }
  common::env::Unset("KAVLO_SYSLOG_SOCKET");
}
