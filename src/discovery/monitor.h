// The USB monitor: finds the catalogue's peripherals on the bus by polling
// and notices when they go away.
//
// One worker polls. Each pass enumerates the bus; a device whose class is
// defined per interface (class 0) and that the catalogue lists is opened for
// the pass, and when the registry has no record under its "vid:pid" and the
// box has a kavlo id, a record with a handle of its own is made, put into the
// registry and handed over as "add". The worker then hands over the pass's
// last enumeration error, if any, and probes every registered record: one
// whose device is gone is taken out of the registry, marked "remove" and
// "UNAVAILABLE", its handle closed, and handed over. The pass closes the
// handles its enumeration opened and the worker sleeps for the interval.
//
// Hand-overs are one at a time: the worker waits until the event worker has
// taken each item, so it never runs ahead of what has been seen. The
// monitor is the registry's only writer, and changes it before it hands the
// change over.
//
// Threads: the monitor worker, and the event thread of its USB context,
// which completes every transfer on the records' handles.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/blocking_queue.h"
#include "common/result.h"
#include "common/shared_value.h"
#include "discovery/allowed_peripherals.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"
#include "peripheral/usb.h"

namespace discovery {

// A record ("add" or "remove") or an error of the monitor.
using MonitorItem = std::variant<std::shared_ptr<peripheral::Peripheral>, common::Error>;
// Unbuffered: each Push waits until the item has been taken.
using PeripheralEvents = common::BlockingQueue<MonitorItem>;

// The polling interval when KAVLO_USB_POLL_MS does not set one.
inline constexpr long kDefaultUsbPollMs = 5000;

class Monitor {
 public:
  // Starts the worker, which logs "start peripheral monitoring" and creates
  // the USB context; a context that cannot be created is logged and ends the
  // process with status 1. `config` is read afresh for each device.
  Monitor(AllowedPeripherals catalogue, const common::SharedValue<kavlo::Config>& config,
          std::chrono::milliseconds interval,
          peripheral::Registry& registry = peripheral::Peripherals());
  // Stops the worker (a hand-over in progress is withdrawn), takes the
  // records it registered out of the registry, closes their handles and frees
  // the context. The daemon never stops its monitor; tests do.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  PeripheralEvents& Events() { return events_; }

 private:
  void run(std::stop_token stop);
  void pass(peripheral::usb::Context& ctx, const std::stop_token& stop);
  // A new record for a catalogue device; null when the device went away
  // before it could be opened.
  common::Result<std::shared_ptr<peripheral::Peripheral>> newPeripheral(
      peripheral::usb::Context& ctx, const std::string& action,
      const peripheral::usb::DeviceDescriptor& desc, const kavlo::Config& config,
      const std::string& peripheralType, const std::string& name, bool supported);
  // Waits until the event worker takes `item`; false when stopped first.
  bool handOver(MonitorItem item, const std::stop_token& stop);

  const AllowedPeripherals catalogue_;
  const common::SharedValue<kavlo::Config>& config_;
  const std::chrono::milliseconds interval_;
  peripheral::Registry& registry_;
  PeripheralEvents events_{0};
  std::vector<std::shared_ptr<peripheral::Peripheral>> added_;  // worker thread only
  std::jthread worker_;
};

// Loads "allowed_peripherals.yaml" and starts the monitor for the life of the
// process; returns its events. A catalogue that cannot be read is printed on
// standard output and logged; one that does not decode is logged twice; both
// end the process with status 1.
PeripheralEvents& PeripheralQueue(std::chrono::milliseconds timerInterval,
                                  const common::SharedValue<kavlo::Config>& config);

}  // namespace discovery
