#include "support/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/emulator.h"

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kavlo-test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// Larger than any log entry the tests make.
constexpr std::size_t kMaxSyslogMessage = 1 << 16;
}  // namespace

SyslogSocket::SyslogSocket() : path_(dir_.path() / "log") {
  const std::string path = path_.string();
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    throw std::runtime_error("the test syslog socket's path is too long: " + path);
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error(std::string("cannot create the test syslog socket: ") +
                             std::strerror(errno));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error("cannot bind the test syslog socket at " + path + ": " +
                             std::strerror(error));
  }
}

SyslogSocket::~SyslogSocket() {
  Close();
}

std::optional<std::string> SyslogSocket::Receive(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::string message(kMaxSyslogMessage, '\0');
  const ssize_t n = ::recv(fd_, message.data(), message.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  message.resize(static_cast<std::size_t>(n));
  return message;
}

void SyslogSocket::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  fs::remove(path_, ec);
}

std::string DaemonBinary() {
#ifdef KAVLO_BINARY
  return KAVLO_BINARY;
#else
  const char* p = std::getenv("KAVLO_BINARY");
  if (p == nullptr) throw std::runtime_error("KAVLO_BINARY is not set");
  return p;
#endif
}

Daemon::Daemon(DaemonOptions options) {
  const std::string binary = DaemonBinary();
  std::vector<std::string> argv_store = ProgramCommand(binary, options.args);
  std::vector<std::string> env_store;
  for (const char* keep : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                           "LSAN_OPTIONS", "LD_PRELOAD", "UMOCKDEV_DIR"}) {
    if (const char* v = std::getenv(keep); v != nullptr && !options.env.count(keep)) {
      env_store.push_back(std::string(keep) + "=" + v);
    }
  }
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  // The status page listens on a port the system picks, so that daemons of
  // tests running side by side never meet on the default port 8080.
  if (!options.env.count("KAVLO_STATUS_ADDR")) env_store.push_back("KAVLO_STATUS_ADDR=127.0.0.1:0");
  if (!options.env.count("KAVLO_SYSLOG_SOCKET")) {
    env_store.push_back("KAVLO_SYSLOG_SOCKET=" + (logs_.path() / "no-syslog").string());
  }
  std::vector<char*> argv, envp;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = (logs_.path() / "stdout").string();
  const std::string err = (logs_.path() / "stderr").string();
  const std::string workdir = options.workdir.string();
  if (const auto catalogue = options.workdir / "allowed_peripherals.yaml";
      options.empty_catalogue && !options.remove_workdir && !std::filesystem::exists(catalogue)) {
    std::ofstream(catalogue) << "version: \"1\"\ninfo: {title: tests}\n";
  }

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    int o = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    int e = ::open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    if (options.closed_output) {
      int p[2];
      if (::pipe(p) != 0 || ::dup2(p[1], 1) < 0 || ::dup2(p[1], 2) < 0) ::_exit(126);
      ::close(p[0]);
      ::close(p[1]);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (::chdir(workdir.c_str()) != 0) ::_exit(126);
    if (options.remove_workdir && ::rmdir(workdir.c_str()) != 0) ::_exit(126);
    // The test runner may block or ignore signals (the HTTP server library
    // ignores SIGPIPE); the daemon must start as a service manager starts it.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Daemon::~Daemon() {
  // A sanitizer report from the daemon fails the test that ran it.
  const std::string out = Output();
  for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:"}) {
    if (out.find(report) != std::string::npos) ADD_FAILURE() << "the daemon reported:\n" << out;
  }
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Daemon::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Daemon::Signal(int sig) const {
  ::kill(pid_, sig);
}

std::string Daemon::Stdout() const {
  return logs_.Read("stdout");
}
std::string Daemon::Stderr() const {
  return logs_.Read("stderr");
}

int Daemon::Count(const std::string& text) const {
  const std::string all = Output();
  int n = 0;
  for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
  return n;
}

}  // namespace testing_support
