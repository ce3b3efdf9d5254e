// The daemon: the one owner of the process's workers. It starts them in one
// order and stops them in the reverse order through one stop path.
//
// Run() works on the calling thread (the program's main thread): it connects
// the logger, makes sure "kavlo.conf" exists, loads the configuration, and
// starts, in this order, each worker on a thread of its own:
//
//   "interrupt"     takes SIGINT and SIGTERM (blocked in every thread): the
//                   first asks for the end with status 0, a second one
//                   during the end, its tear-down included, leaves the
//                   process at once; it is stopped last, after every other
//                   part is torn down
//   "event-worker"  acts on what the USB monitor hands over (the monitor
//                   polls on "usb-monitor"; libusb completes transfers on
//                   "usb-events")
//   "status-sender" tells the back end what becomes of the peripherals, so
//                   that a slow back end holds up neither USB nor requests
//   "print-queue"   prints the box's own receipts, one job at a time
//   "status-page"   serves the status page (with its "status-worker" pool)
//   "reconcile"     a reconciliation pass every KAVLO_CHECK_INTERVAL_MS
//
// and the queue services, one per served queue, which the Supervisor starts
// from the passes and the event worker. A start that fails (the catalogue,
// the USB context, the page's address) ends the daemon with status 1 before
// any pass has run.
//
// The end: the first of its parts to ask for one sets the exit status (a
// signal 0, a pass 42 when the back end is away, the configuration no longer
// loading 1). The main thread then stops the passes, stops taking requests
// and lets the ones being carried out finish, reply and be acknowledged,
// within KAVLO_STOP_WAIT_MS, and stops the workers in the reverse order
// within the same bound. A worker still busy at the bound (a request on a
// jammed printer) cannot be joined: the process then leaves under it, and
// what is still unacknowledged stays on the broker for the next daemon.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/end_request.h"
#include "common/result.h"
#include "common/worker.h"
#include "discovery/monitor.h"
#include "stats/server.h"
#include "supervisor/flags.h"
#include "supervisor/supervisor.h"

namespace app {

class Daemon {
 public:
  // `interrupts`: the signals that end the daemon, blocked already in the
  // calling thread (and so in every thread it starts).
  Daemon(supervisor::Flags flags, sigset_t interrupts);
  // Stops whatever still runs, in the reverse order of its start.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs the daemon until its end; returns the exit status. When a worker
  // is still busy at the end's bound, leaves the process at once instead.
  int Run();

 private:
  // Starts the workers in their order; fails when one cannot start.
  common::Status start();
  // The stop path: returns `status` once every worker has stopped.
  int end(int status);

  void takeInterrupts(const std::stop_token& stop);
  void reconcile(const std::stop_token& stop);

  // A descriptor closed with its owner.
  struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
  };

  const supervisor::Flags flags_;
  const sigset_t interrupts_;
  std::chrono::milliseconds stopWait_{0};
  std::chrono::milliseconds checkInterval_{0};
  common::EndRequest ends_;
  // Cancelled by a second signal: the end waits no longer.
  const common::Context cut_ = common::Context::Background();
  // Set once the end has stopped every worker and left the rest of the
  // tear-down to the destructors, which do not watch `cut_`: a second
  // signal then leaves the process by itself.
  std::atomic<bool> tearingDown_{false};

  // Declared before what it must outlive: the "interrupt" worker takes
  // signals until every other part is torn down.
  Fd signalFd_;  // the interrupts, for the "interrupt" worker
  Fd wakeFd_;    // written when that worker is to stop
  std::unique_ptr<common::Worker> interrupt_;
  // Declared in the order of their start, so that they are destroyed in the
  // reverse order.
  supervisor::Supervisor sup_;
  std::unique_ptr<discovery::Monitor> monitor_;
  std::unique_ptr<stats::StatusServer> statusPage_;
  std::vector<std::unique_ptr<common::Worker>> workers_;  // in their order of start
};

}  // namespace app
