#include "stats/usb_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "common/thread_name.h"
#include "stats/collector_io.h"

namespace stats {

namespace {

using Clock = std::chrono::steady_clock;

// The search path when PATH is unset, as the C library uses it.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

std::string errnoText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The executable `program` names: itself when it holds a slash, else the
// first executable file of that name in `searchPath`.
common::Result<std::string> findProgram(const std::string& program, const std::string& searchPath) {
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = searchPath.find(':', start);
    std::string dir = searchPath.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return common::Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

// Reaps a child that was killed. One stuck in the kernel (a hung USB
// device) may take its time dying, so the wait happens on a thread of its
// own and never holds up the page.
void reapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      common::NameThisThread(common::kLsusbWaitThread);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie until the process ends.
  }
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(status);
}

}  // namespace

common::Result<std::string> runProgram(const std::string& program, std::size_t maxOutput,
                                       std::chrono::milliseconds timeout) {
  // The environment is read under its lock: the loader changes it while
  // requests run. The child gets only the search path.
  const std::string searchPath = common::env::Get("PATH").value_or(kDefaultPath);
  auto path = findProgram(program, searchPath);
  if (!path) return common::Fail(path.error());

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return common::Fail(errnoText("pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The daemon blocks SIGINT in every thread; the child starts with no
  // signal blocked and the default actions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string pathEntry = "PATH=" + searchPath;
  char* argv[] = {path->data(), nullptr};
  char* envp[] = {pathEntry.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return common::Fail(errnoText("fork/exec " + *path, spawned));
  }

  const auto deadline = Clock::now() + timeout;
  std::string output;
  std::optional<std::string> failure;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failure = "no answer within " + std::to_string(timeout.count()) + " ms: killed";
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failure = errnoText("poll", errno);
      break;
    }
    if (r == 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errnoText("read", errno);
      break;
    }
    if (n == 0) break;  // the program closed its output
    output.append(buf, static_cast<std::size_t>(n));
    if (output.size() > maxOutput) {
      failure = "output longer than " + std::to_string(maxOutput) + " bytes: killed";
      break;
    }
  }
  ::close(out[0]);

  if (failure) {
    ::kill(pid, SIGKILL);
    reapInBackground(pid);
    return common::Fail(*failure);
  }
  // Output is closed; the program is ending. It still gets the rest of the
  // time limit before it is killed.
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return common::Fail(errnoText("wait", errno));
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      reapInBackground(pid);
      return common::Fail("did not end within " + std::to_string(timeout.count()) + " ms: killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return common::Fail(exitText(status));
  return output;
}

std::vector<SystemUSBDevice> parseLsusb(std::string_view output) {
  std::vector<SystemUSBDevice> devices;
  std::istringstream lines{std::string(output)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream split(line);
    std::vector<std::string> fields;
    for (std::string f; split >> f;) fields.push_back(f);
    if (fields.size() <= 6) continue;
    SystemUSBDevice d;
    d.Bus = fields[1];
    d.Device = fields[3].substr(0, fields[3].size() - 1);
    d.Id = fields[5];
    for (std::size_t i = 6; i < fields.size(); ++i) {
      d.Description += (i == 6 ? "" : " ") + fields[i];
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<SystemUSBDevice> getSystemUSBDevices(const Sources& sources) {
  auto output = runProgram(sources.lsusb, kMaxLsusbOutputBytes, kLsusbTimeout);
  if (!output) {
    PrintFailure("Error running lsusb:", output.error().text());
    return {};
  }
  return parseLsusb(*output);
}

}  // namespace stats
