// The names of the daemon's threads, all in one place, as `top -H`,
// /proc/<pid>/task/<tid>/comm and the benchmarks show them, and the one way
// a thread takes its name. The kernel keeps 15 characters; a longer name is
// cut.
#pragma once

#include <pthread.h>

#include <string>

namespace common {

// The Daemon's workers (src/app/daemon.h), in their order of start.
inline constexpr const char* kInterruptThread = "interrupt";
inline constexpr const char* kEventWorkerThread = "event-worker";
inline constexpr const char* kStatusSenderThread = "status-sender";
inline constexpr const char* kPrintQueueThread = "print-queue";
inline constexpr const char* kStatusPageThread = "status-page";
inline constexpr const char* kReconcileThread = "reconcile";

// The USB monitor's poller, and the thread that completes the transfers of
// the USB context.
inline constexpr const char* kUsbMonitorThread = "usb-monitor";
inline constexpr const char* kUsbEventsThread = "usb-events";

// The status page's request workers, a name lookup of a probed service, and
// the reaper of an lsusb child that had to be killed.
inline constexpr const char* kStatusWorkerThread = "status-worker";
inline constexpr const char* kStatusProbeThread = "status-probe";
inline constexpr const char* kLsusbWaitThread = "lsusb-wait";

// The broker link's I/O and re-dial threads, and one thread per served
// queue, which sets it up and carries out its requests.
inline constexpr const char* kAmqpIoThread = "amqp-io";
inline constexpr const char* kAmqpDialThread = "amqp-dial";
inline constexpr const char* kQueueWorkerThread = "queue-worker";

inline void NameThisThread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace common
