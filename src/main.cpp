// kavlo: start-up only. Parses the option, connects the logger, removes what
// a write cut short by a kill left, makes sure "kavlo.conf" exists, loads the
// configuration, starts the workers and runs the reconciliation loop in the
// foreground for the life of the process.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/exit.h"
#include "common/logger.h"
#include "common/thread_name.h"
#include "kavlo/config.h"
#include "kavlo/version.h"
#include "peripheral/peripheral.h"
#include "stats/server.h"
#include "supervisor/flags.h"
#include "supervisor/supervisor.h"

namespace {

// Pause between reconciliation passes, measured from the end of a pass.
constexpr long kDefaultCheckIntervalMs = 15000;

// How long an orderly end waits for the requests being carried out to
// finish, reply and be acknowledged: a receipt prints in seconds, while a
// jammed printer must not hold the stop for ever (the service manager's own
// stop time-out is 90 s).
constexpr long kDefaultStopWaitMs = 15000;

// The interrupt waiter: the first SIGINT or SIGTERM logs one line and starts
// the orderly end, which ends the process with status 0 once the requests
// being carried out are done; a second signal meanwhile ends it at once.
// Both signals are blocked in every thread, so only this one takes them.
void cleanup(sigset_t signals) {
  common::NameThisThread("interrupt");
  const auto next = [&] {
    int sig = 0;
    while (::sigwait(&signals, &sig) != 0) {
    }
  };
  next();
  common::log::Println("Close uevent monitoring...");
  std::thread([] {
    common::NameThisThread("ending");
    common::End(0);
  }).detach();
  next();
  common::Exit(0);
}

void ensureConfigFile() {
  struct stat st {};
  if (::stat(kavlo::kConfigFileName, &st) == 0 || errno != ENOENT) return;
  if (auto created = kavlo::CreateConfig(); !created) {
    common::log::Printf("Failed to create config file: %s\n", created.error());
    common::Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Block SIGINT and SIGTERM before any thread starts, so every thread
  // inherits the mask and the interrupt waiter alone receives them.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A peer that closes a socket (or a reader of standard output that goes
  // away) must give a write error, not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 ? argv[0] : "kavlo";
  const auto parsed = supervisor::ParseFlags(
      program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case supervisor::FlagParse::Outcome::Help:
      std::fputs(parsed.message.c_str(), stderr);
      common::Exit(0);
    case supervisor::FlagParse::Outcome::Error:
      std::fputs(parsed.message.c_str(), stderr);
      common::Exit(2);
    case supervisor::FlagParse::Outcome::Run:
      break;
  }

  // The time zone is read from the environment once, here, before any worker
  // logs: later loads change the environment while workers format times.
  ::tzset();
  common::log::Setup(parsed.flags.verbose, common::log::SyslogSocketFromEnv());
  kavlo::RemoveLeftoverTempFiles();
  ensureConfigFile();

  static supervisor::Supervisor sup;  // lives until _exit; never destroyed under a worker
  sup.loadEnvConfig();
  common::log::Printf("Running kavlo version %s %s\n", kavlo::version, kavlo::GetSysInfo());

  // From here on every end of the process lets the requests being carried
  // out finish first.
  const auto stopWait =
      std::chrono::milliseconds(common::env::GetMillis("KAVLO_STOP_WAIT_MS", kDefaultStopWaitMs));
  common::SetOrderlyEnd([stopWait] { sup.finishRequests(stopWait); });

  std::thread(cleanup, interrupt).detach();
  std::thread([] {
    common::NameThisThread("event-worker");
    sup.monitorEvents();
  }).detach();
  std::thread([] {
    common::NameThisThread("print-queue");
    peripheral::monitorPrintQueue([] { return sup.lineprint(); });
  }).detach();
  // The status page shows the configuration just loaded; it ends the process
  // itself when its address cannot be listened on.
  std::thread(stats::ServeStats).detach();

  const auto interval = std::chrono::milliseconds(
      common::env::GetMillis("KAVLO_CHECK_INTERVAL_MS", kDefaultCheckIntervalMs));
  for (;;) {
    // No new pass while the process ends: the end waits only for requests.
    if (!common::Ending()) sup.checkState();
    std::this_thread::sleep_for(interval);
  }
}
