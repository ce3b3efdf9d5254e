#include "app/daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/env.h"
#include "common/exit.h"
#include "common/logger.h"
#include "common/thread_name.h"
#include "kavlo/config.h"
#include "kavlo/version.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/queue_type.h"
#include "stats/page.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using common::log::Printf;
using common::log::Println;

// Pause between reconciliation passes, measured from the end of a pass.
constexpr long kDefaultCheckIntervalMs = 15000;

// How long an end waits for the requests being carried out to finish,
// reply and be acknowledged: a receipt prints in seconds, while a jammed
// printer must not hold the stop for ever (the service manager's own stop
// time-out is 90 s).
constexpr long kDefaultStopWaitMs = 15000;

// Makes "kavlo.conf" when there is none; a path that exists as something
// else is left for the load to report.
common::Status ensureConfigFile() {
  struct stat st {};
  if (::stat(kavlo::kConfigFileName, &st) == 0 || errno != ENOENT) return common::Ok();
  if (auto created = kavlo::CreateConfig(); !created) {
    Printf("Failed to create config file: %s\n", created.error());
    return common::Fail(created.error());
  }
  return common::Ok();
}

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

Daemon::Daemon(supervisor::Flags flags, sigset_t interrupts)
    : flags_(flags), interrupts_(interrupts) {}

Daemon::Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Daemon::~Daemon() {
  while (!workers_.empty()) workers_.pop_back();  // stops and joins, last started first
  // The members go in the reverse order of their declaration: the
  // "interrupt" worker last but for its descriptors.
}

int Daemon::Run() {
  // The time zone is read from the environment once, here, before any worker
  // logs: later loads change the environment while workers format times.
  ::tzset();
  common::log::Setup(flags_.verbose, common::log::SyslogSocketFromEnv());
  kavlo::RemoveLeftoverTempFiles();
  if (!ensureConfigFile() || !sup_.loadEnvConfig()) return supervisor::kExitConfig;
  Printf("Running kavlo version %s %s\n", kavlo::version, kavlo::GetSysInfo());
  stopWait_ =
      std::chrono::milliseconds(common::env::GetMillis("KAVLO_STOP_WAIT_MS", kDefaultStopWaitMs));
  checkInterval_ = std::chrono::milliseconds(
      common::env::GetMillis("KAVLO_CHECK_INTERVAL_MS", kDefaultCheckIntervalMs));
  // A queue type the broker would not know is refused here, not at the
  // first declaration after enrolment.
  const auto queueType = rabbitmq::QueueTypeFromEnv();
  if (!queueType) {
    Println(queueType.error());
    return supervisor::kExitConfig;
  }
  sup_.knowQueueType(*queueType);
  const auto printConfirm = peripheral::PrintConfirmFromEnv();
  if (!printConfirm) {
    Println(printConfirm.error());
    return supervisor::kExitConfig;
  }
  peripheral::SetPrintConfirm(*printConfirm);

  if (!start()) return supervisor::kExitConfig;
  return end(ends_.Wait());
}

common::Status Daemon::start() {
  signalFd_.fd = ::signalfd(-1, &interrupts_, SFD_CLOEXEC);
  wakeFd_.fd = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_.fd < 0 || wakeFd_.fd < 0) {
    const std::string why = errnoText("the interrupts cannot be taken");
    Println(why);
    return common::Fail(why);
  }
  interrupt_ = std::make_unique<common::Worker>(
      common::kInterruptThread, [this](std::stop_token stop) { takeInterrupts(stop); });

  Println("Monitoring USB events...");
  auto catalogue = discovery::LoadCatalogue();
  if (!catalogue) return common::Fail(catalogue.error());
  sup_.knowCatalogue(*catalogue);
  const auto usbPoll = std::chrono::milliseconds(
      common::env::GetMillis("KAVLO_USB_POLL_MS", discovery::kDefaultUsbPollMs));
  auto monitor = discovery::Monitor::Start(std::move(*catalogue), sup_.SharedConfig(), usbPoll);
  if (!monitor) return common::Fail(monitor.error());
  monitor_ = std::move(*monitor);
  workers_.push_back(
      std::make_unique<common::Worker>(common::kEventWorkerThread, [this](std::stop_token stop) {
        if (auto status = sup_.serveEvents(monitor_->Events(), stop)) ends_.Ask(*status);
      }));

  workers_.push_back(std::make_unique<common::Worker>(
      common::kStatusSenderThread, [this](std::stop_token stop) { sup_.sendStatuses(stop); }));

  workers_.push_back(
      std::make_unique<common::Worker>(common::kPrintQueueThread, [this](std::stop_token stop) {
        peripheral::monitorPrintQueue([this] { return sup_.lineprint(); }, peripheral::PrintQueue(),
                                      stop);
      }));

  // The status page shows the configuration just loaded.
  const std::string address = stats::StatusAddress();
  Printf("Starting server on %s\n", address);
  statusPage_ = std::make_unique<stats::StatusServer>(
      stats::ServerOptions{stats::Sources{}, stats::kWebpageTemplate, {}});
  if (auto listening = statusPage_->Listen(address); !listening) {
    Println(listening.error());
    return common::Fail(listening.error());
  }
  workers_.push_back(std::make_unique<common::Worker>(
      common::kStatusPageThread, [this, address](std::stop_token stop) {
        stats::ServeUntilStopped(*statusPage_, address, stop);
      }));

  workers_.push_back(std::make_unique<common::Worker>(
      common::kReconcileThread, [this](std::stop_token stop) { reconcile(stop); }));
  return common::Ok();
}

int Daemon::end(int status) {
  const auto deadline = Clock::now() + stopWait_;
  workers_.back()->RequestStop();  // no new pass while the daemon ends
  bool stopped = sup_.finishRequests(deadline, stopWait_, cut_);
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    stopped = (*it)->StopBy(deadline, cut_) && stopped;
  }
  // Set before `cut_` is looked at, as the "interrupt" worker cancels it
  // before it looks at this: a second signal is seen by one of the two.
  tearingDown_.store(true);
  if (cut_.Done()) status = 0;  // a second signal
  if (!stopped || cut_.Done()) {
    // A worker busy past the bound (or when a second signal came) cannot be
    // joined, nor anything it uses destroyed: the process leaves under it.
    for (auto& worker : workers_) worker->Abandon();
    common::Exit(status);
  }
  // The tear-down (the broker link's re-dial, the USB handles) is the
  // destructors'; the "interrupt" worker still takes a second signal.
  return status;
}

void Daemon::takeInterrupts(const std::stop_token& stop) {
  const std::stop_callback wake(stop, [this] {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_.fd, &one, sizeof one);
  });
  int taken = 0;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{signalFd_.fd, POLLIN, 0}, {wakeFd_.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signalFd_.fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (++taken == 1) {
      Println("Close uevent monitoring...");
      ends_.Ask(0);
    } else {
      // A second signal: the end waits no longer and leaves with status 0.
      ends_.Ask(0);
      cut_.Cancel();
      // Past the end's waits, in the destructors, nobody looks at `cut_`.
      if (tearingDown_.load()) common::Exit(0);
    }
  }
}

void Daemon::reconcile(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    if (const auto status = sup_.checkState()) {
      ends_.Ask(*status);
      return;
    }
    std::unique_lock lock(mu);
    pause.wait_for(lock, stop, checkInterval_, [] { return false; });
  }
}

}  // namespace app
