// emulated_devices: runs a program (the kavlo daemon) as its child with an
// emulated receipt printer (04b8:0202) and cash drawer (1a86:7584) plugged
// in, for the demo and for trying a box without hardware.
//
//   emulated_devices [--daemon-log FILE] [--drawer-open-ms N] -- PROGRAM [ARGS...]
//
// The child runs in the current directory with this process's environment
// plus what it needs to see the emulated devices; with --daemon-log its
// standard output and error go to FILE. On standard output this program
// says what the devices see:
//   printer | ...   what the printer receives, as text: printable ASCII as
//                   it is, known ESC/POS commands as [init], [feed N],
//                   [size NN], [cut], other bytes as \xNN
//   drawer  | ...   the open command, and the status it reports on each read
//                   (closed until opened, open for --drawer-open-ms after)
// SIGINT or SIGTERM passes SIGINT on to the child (the daemon's orderly
// stop) and waits for it; when the child ends this program ends with its
// status (128 + N for signal N).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/usb_emulation.h"

namespace {

namespace usb = testing_support::usb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the devices are looked at: fast enough that a status read is
// answered well within the daemon's read time limit.
constexpr auto kPollInterval = 10ms;
// An IN transfer still open after this long, with nothing written meanwhile,
// is a status read waiting for the drawer (the drawer's OUT transfers
// complete at once and the daemon reaps them within microseconds).
constexpr auto kPendingReadAge = 30ms;
// A line the printer has not finished is shown after this long without
// further bytes.
constexpr auto kPartialLineAge = 300ms;
// How long the child may take to stop after SIGINT before it is killed: the
// daemon stops at once, so this only bounds a hung child.
constexpr auto kStopGrace = 10s;

volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
  stopRequested = 1;
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "emulated_devices: %s\n", text.c_str());
  std::exit(1);
}

std::string hexByte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// Renders ESC/POS bytes as readable text. Returns how many bytes it used: a
// command cut short at the end of `bytes` is left for the next call.
std::size_t renderEscPos(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t left = bytes.size() - i;
    if (c == 0x1b || c == 0x1d) {
      if (left < 2) return i;
      const char cmd = bytes[i + 1];
      const bool withArg = (c == 0x1b && cmd == 'd') || (c == 0x1d && (cmd == '!' || cmd == 'V'));
      if (withArg && left < 3) return i;
      const auto arg = withArg ? static_cast<unsigned char>(bytes[i + 2]) : 0;
      if (c == 0x1b && cmd == '@') {
        out += "[init]";
      } else if (c == 0x1b && cmd == 'd') {
        out += arg == 1 ? "\n" : "[feed " + std::to_string(arg) + "]\n";
      } else if ((c == 0x1b && (cmd == 'i' || cmd == 'm')) || (c == 0x1d && cmd == 'V')) {
        out += "[cut]";
      } else if (c == 0x1d && cmd == '!') {
        char buf[16];
        std::snprintf(buf, sizeof buf, "[size %02x]", arg);
        out += buf;
      } else {
        out += hexByte(c);
        i += 1;
        continue;
      }
      i += withArg ? 3 : 2;
      continue;
    }
    if (c == '\n') {
      out += "\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += hexByte(c);
    }
    ++i;
  }
  return i;
}

void say(const char* device, const std::string& line) {
  std::printf("%-7s | %s\n", device, line.c_str());
  std::fflush(stdout);
}

// Shows what the printer has received since the last look.
class PrinterView {
 public:
  explicit PrinterView(const usb::EmulatedDevice& device) : device_(device) {}

  void update(Clock::time_point now) {
    const std::string written = device_.Written();
    if (written.size() > seen_) {
      pending_ += written.substr(seen_);
      seen_ = written.size();
      lastByte_ = now;
    }
    pending_.erase(0, renderEscPos(pending_, text_));
    for (std::size_t nl; (nl = text_.find('\n')) != std::string::npos;) {
      say("printer", text_.substr(0, nl));
      text_.erase(0, nl + 1);
    }
    if (!text_.empty() && now - lastByte_ >= kPartialLineAge) {
      say("printer", text_);
      text_.clear();
    }
  }

 private:
  const usb::EmulatedDevice& device_;
  std::size_t seen_ = 0;
  std::string pending_;  // bytes not rendered yet (a command cut short)
  std::string text_;     // rendered, not shown yet (no line end yet)
  Clock::time_point lastByte_{};
};

// Plays the cash drawer: opens on its command, reports its state on each
// status read, and is closed again by hand after a while.
class DrawerPlayer {
 public:
  DrawerPlayer(usb::EmulatedDevice& device, std::chrono::milliseconds openFor)
      : device_(device), openFor_(openFor) {}

  void update(Clock::time_point now) {
    const std::string written = device_.Written();
    for (std::size_t at; (at = written.find("^HH", scanned_)) != std::string::npos;) {
      scanned_ = at + 3;
      open_ = true;
      openedAt_ = now;
      say("drawer", "open command (^HH) received: the drawer is open");
    }
    if (open_ && openFor_.count() > 0 && now - openedAt_ >= openFor_) {
      open_ = false;
      say("drawer", "closed by hand");
    }
    // A transfer open right after a write may be that write, not yet reaped.
    const bool wroteJustNow = written.size() != writtenSeen_;
    writtenSeen_ = written.size();
    if (device_.OpenTransfers() == 0 || wroteJustNow) {
      reading_ = false;
      return;
    }
    if (!reading_) {
      reading_ = true;
      readSince_ = now;
    }
    if (now - readSince_ < kPendingReadAge) return;
    device_.QueueInPacket(open_ ? std::string("\x80", 1) : std::string("\x00", 1));
    say("drawer",
        open_ ? "status read: reported open (0x80)" : "status read: reported closed (0x00)");
    reading_ = false;
  }

 private:
  usb::EmulatedDevice& device_;
  const std::chrono::milliseconds openFor_;
  std::size_t scanned_ = 0;      // bytes of Written() searched for the command
  std::size_t writtenSeen_ = 0;  // length of Written() at the last look
  bool open_ = false;
  Clock::time_point openedAt_{};
  bool reading_ = false;  // an IN transfer has been open since readSince_
  Clock::time_point readSince_{};
};

struct Options {
  std::string daemonLog;
  std::chrono::milliseconds drawerOpenFor{10000};
  std::vector<std::string> command;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--daemon-log" && i + 1 < argc) {
      o.daemonLog = argv[++i];
    } else if (arg == "--drawer-open-ms" && i + 1 < argc) {
      char* end = nullptr;
      const long ms = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || ms < 0) die("--drawer-open-ms takes a number of milliseconds");
      o.drawerOpenFor = std::chrono::milliseconds(ms);
    } else {
      die("usage: emulated_devices [--daemon-log FILE] [--drawer-open-ms N] -- PROGRAM [ARGS...]");
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  if (o.command.empty()) die("no program to run (give it after --)");
  return o;
}

pid_t startChild(const Options& o, const std::map<std::string, std::string>& deviceEnv) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : deviceEnv) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argvChild;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = o.command;
  for (auto& s : command) argvChild.push_back(s.data());
  argvChild.push_back(nullptr);

  int logFd = -1;
  if (!o.daemonLog.empty()) {
    logFd = ::open(o.daemonLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) die("cannot open " + o.daemonLog + ": " + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A shell starts background jobs with SIGINT ignored; the daemon's
    // orderly stop is SIGINT, so it gets the default disposition back.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // The devices go with this process: a child left behind would only
    // meet errors.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);  // gone before the line above
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (logFd >= 0) {
      ::dup2(logFd, STDOUT_FILENO);
      ::dup2(logFd, STDERR_FILENO);
    }
    ::execve(argvChild[0], argvChild.data(), envp.data());
    std::fprintf(stderr, "emulated_devices: cannot run %s: %s\n", argvChild[0],
                 std::strerror(errno));
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
  return pid;
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  usb::EnsurePreloaded(argc, argv);
  const Options options = parseOptions(argc, argv);

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A reader of the device transcript that goes away must not end this
  // process (and with it the devices) under the running daemon.
  ::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    usb::Testbed testbed;
    usb::EmulatedDevice& printer = testbed.Plug(usb::ReceiptPrinter());
    usb::EmulatedDevice& drawer = testbed.Plug(usb::CashDrawer());
    say("devices",
        "plugged in: receipt printer " + printer.VidPid() + ", cash drawer " + drawer.VidPid());
    const pid_t child = startChild(options, testbed.ChildEnvironment());

    PrinterView printerView(printer);
    DrawerPlayer drawerPlayer(drawer, options.drawerOpenFor);
    bool ended = false;
    bool stopping = false;
    Clock::time_point stopDeadline{};
    while (!ended) {
      const auto now = Clock::now();
      printerView.update(now);
      drawerPlayer.update(now);
      if (stopRequested && !stopping) {
        ::kill(child, SIGINT);
        stopping = true;
        stopDeadline = now + kStopGrace;
      }
      if (stopping && now >= stopDeadline) {
        say("devices", "the program did not stop within the grace period: killed");
        ::kill(child, SIGKILL);
        stopDeadline = now + kStopGrace;
      }
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child) {
        ended = true;
      } else if (done < 0 && errno != EINTR) {
        die(std::string("waitpid: ") + std::strerror(errno));
      } else {
        std::this_thread::sleep_for(kPollInterval);
      }
    }
    printerView.update(Clock::now() + kPartialLineAge);
    say("devices", "the program ended with status " + std::to_string(exitStatusOf(status)));
  }
  return exitStatusOf(status);
}
