// The USB monitor: finds the catalogue's peripherals on the bus by polling
// and notices when they go away.
//
// One worker ("usb-monitor") makes the passes. It sleeps on udev's USB
// device events (device_events.h) and on its interval together: a device
// plugged in or out starts a pass within kEventSettle, and one more pass
// follows kEventFollowUp later, since libusb learns of the device from the
// same event and may not list (or drop) it yet. Passes for events are at
// least kMinEventGap apart, so a burst (a hub with four devices, a flapping
// cable) costs a bounded number of passes. The interval's poll stays as the
// net for a lost event; without the events (no netlink access, no udev: said
// once at the start) the bus is only polled, as before. Each pass lists the
// bus once. The
// devices of the drivers it made are looked for in that list (the very
// device, not merely its ids) and not opened again. Any other device whose
// class is defined per interface (class 0) and that the catalogue lists is
// opened; when the registry has no driver under its "vid:pid" and the box
// has a kavlo id, a driver is made that keeps this handle, put into the
// registry and handed over as "add". Then, only when the list was had, each
// driver whose device was not in it is taken out of the registry, its handle
// closed, and its record handed over as "remove"; a device of the same kind
// that the pass opened takes the free place at once, so a peripheral
// switched off and on is served again after one pass. The pass closes the
// other handles it opened and the worker sleeps for the interval, or until a
// driver says its device has left the bus; a driver whose device left but
// that libusb still lists is looked for again after a short pause, a few
// times, until it is gone from the list.
//
// What a pass cannot do ends nothing: a catalogue device that cannot be
// opened (a missing udev rule) is skipped and the others go on; so is a bus
// that cannot be listed or a descriptor that cannot be read. Each is logged
// as one line when it is first met, and again only when it comes back after
// a pass without it (a device plugged in anew has a new address) or with
// another error.
//
// Hand-overs are one at a time: the worker waits until the event worker has
// taken each event, so it never runs ahead of what has been seen. An event
// carries the record by value. The monitor is the registry's only writer,
// and changes it before it hands the change over.
//
// Threads: the monitor worker, and the event thread of its USB context,
// which completes every transfer on the drivers' handles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking_queue.h"
#include "common/result.h"
#include "common/shared_value.h"
#include "discovery/allowed_peripherals.h"
#include "discovery/device_events.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"
#include "peripheral/usb.h"

namespace discovery {

// One change on the bus: which (peripheral::kEventAdd or kEventRemove), and
// the record of the peripheral it concerns.
struct PeripheralEvent {
  std::string Event;
  peripheral::Peripheral record;
  // The registry's version just after the change.
  std::uint64_t Seen = 0;

  // The peripheral's state after the change: AVAILABLE once added,
  // UNAVAILABLE once removed.
  peripheral::KavloPeripheralStatusENUM Status() const;
};
// Unbuffered: each Push waits until the event has been taken.
using PeripheralEvents = common::BlockingQueue<PeripheralEvent>;

// The polling interval when KAVLO_USB_POLL_MS does not set one.
inline constexpr long kDefaultUsbPollMs = 5000;

class Monitor {
 public:
  // Logs "start peripheral monitoring", creates the USB context and starts
  // the worker; fails with the context's error when it cannot be created.
  // `config` is read afresh for each device.
  // `deviceEvents` false: the bus is only polled (for tests of the poll).
  static common::Result<std::unique_ptr<Monitor>> Start(
      AllowedPeripherals catalogue, const common::SharedValue<kavlo::Config>& config,
      std::chrono::milliseconds interval,
      peripheral::Registry& registry = peripheral::Peripherals(), bool deviceEvents = true);
  // Stops the worker (a hand-over in progress is withdrawn), takes the
  // drivers it registered out of the registry, closes their handles and frees
  // the context.
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  PeripheralEvents& Events() { return events_; }

 private:
  Monitor(std::unique_ptr<peripheral::usb::Context> ctx, std::unique_ptr<DeviceEvents> events,
          AllowedPeripherals catalogue, const common::SharedValue<kavlo::Config>& config,
          std::chrono::milliseconds interval, peripheral::Registry& registry);
  void run(std::stop_token stop);
  // One pass; returns whether a driver whose device has left the bus (a
  // request met NO_DEVICE) is still in the list, so libusb has not dropped
  // it yet.
  bool pass(peripheral::usb::Context& ctx, const std::stop_token& stop);
  // Makes a driver for a device the pass opened, registers it and hands its
  // "add" over; nothing before the box has a kavlo id.
  void attach(peripheral::usb::Context::OpenedDevice& opened, const std::stop_token& stop);
  // A driver for a catalogue device, which keeps `handle`.
  std::shared_ptr<peripheral::Driver> newDriver(peripheral::usb::HandlePtr handle,
                                                const peripheral::usb::DeviceDescriptor& desc,
                                                const kavlo::Config& config,
                                                const VidPidLookup& entry);
  // Logs `line` unless it was logged for `what` (a device, or the bus) in
  // the previous pass or already in this one.
  void reportOnce(const std::string& what, const std::string& line);
  void reportFailure(const peripheral::usb::Context::Failure& failure);
  // Forgets what was reported before this pass and not again in it.
  void endReports();
  // Waits until the event worker takes the event; false when stopped first.
  bool handOver(const PeripheralEvent& event, const std::stop_token& stop);

  // What wakes the worker before its pass is due, besides the device events:
  // a driver whose device has left the bus, and the stop. An eventfd, so
  // that the worker sleeps on it and on the device events at once.
  struct Wake {
    Wake();
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void Ask() const;
    // Reads away what was asked.
    void Clear() const;
    int fd = -1;
  };
  // Sleeps until `due`, a device event or a wake, whichever comes first;
  // moves `due` earlier for device events (kEventSettle, kMinEventGap) and
  // says whether any came.
  bool sleepUntil(std::chrono::steady_clock::time_point& due,
                  std::chrono::steady_clock::time_point lastPass, const std::stop_token& stop);

  const AllowedPeripherals catalogue_;
  const common::SharedValue<kavlo::Config>& config_;
  const std::chrono::milliseconds interval_;
  peripheral::Registry& registry_;
  PeripheralEvents events_{0};
  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  const std::unique_ptr<peripheral::usb::Context> ctx_;
  // udev's USB device events; none when they cannot be received (the bus is
  // then only polled).
  const std::unique_ptr<DeviceEvents> deviceEvents_;
  // Worker thread only: the drivers made here, and the failures reported
  // (what → its line) with those met in the running pass.
  std::vector<std::shared_ptr<peripheral::Driver>> added_;
  std::map<std::string, std::string> reported_;
  std::set<std::string> metThisPass_;
  std::jthread worker_;
};

// Loads "allowed_peripherals.yaml". A catalogue that cannot be read is
// printed on standard output and logged; one that does not decode is logged
// twice; both are returned as the error.
common::Result<AllowedPeripherals> LoadCatalogue();

}  // namespace discovery
