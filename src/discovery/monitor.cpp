#include "discovery/monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "common/logger.h"
#include "common/thread_name.h"

namespace discovery {

namespace {

namespace usb = peripheral::usb;

// How long one attempt to hand an item over waits before the worker looks
// whether it is being stopped; the item is offered again at once.
constexpr std::chrono::milliseconds kHandOverPoll{200};

// A request learns that its device has left the bus (NO_DEVICE) before
// libusb has dropped the device from its list, which it does when the
// kernel's removal event reaches it: a pass at once may still find it. The
// pass is then made again after this pause, up to kGoneRechecks times (2 s
// in all, far beyond the few milliseconds the event takes), before the
// worker goes back to its interval.
constexpr std::chrono::milliseconds kGoneRecheck{50};
constexpr int kGoneRechecks = 40;

// After a device event the pass waits this long for the rest of a burst (a
// hub announces its devices within a few milliseconds of each other).
constexpr std::chrono::milliseconds kEventSettle{10};
// Passes for device events are at least this far apart: a cable flapping at
// 50 events a second costs at most ten passes a second.
constexpr std::chrono::milliseconds kMinEventGap{100};
// udev tells libusb of a device with the same event, and libusb may list
// (or drop) the device a moment after our pass looked: one more pass this
// long after the pass for the last event.
constexpr std::chrono::milliseconds kEventFollowUp{100};

// How the log names a device: "vidpid 04b8:0202 (bus 1 device 5)".
std::string DeviceName(const usb::DeviceDescriptor& d) {
  return fmt::format("vidpid {} ({})", usb::VidPid(d.idVendor, d.idProduct), d.Place());
}

}  // namespace

peripheral::KavloPeripheralStatusENUM PeripheralEvent::Status() const {
  return Event == peripheral::kEventRemove ? apispec_v2::kUnavailable : apispec_v2::kAvailable;
}

common::Result<std::unique_ptr<Monitor>> Monitor::Start(
    AllowedPeripherals catalogue, const common::SharedValue<kavlo::Config>& config,
    std::chrono::milliseconds interval, peripheral::Registry& registry, bool deviceEvents) {
  common::log::Println("start peripheral monitoring");
  auto ctx = usb::Context::Create();
  if (!ctx) {
    common::log::Printf("peripheral monitoring cannot start: %s\n", ctx.error());
    return common::Fail(ctx.error());
  }
  // Without the device events the bus is polled as before.
  std::unique_ptr<DeviceEvents> events;
  if (deviceEvents) {
    auto opened = DeviceEvents::Open();
    if (opened) {
      events = std::move(*opened);
    } else {
      common::log::Printf("%s; the bus is polled every %d ms\n", opened.error(), interval.count());
    }
  }
  return std::unique_ptr<Monitor>(new Monitor(std::move(*ctx), std::move(events),
                                              std::move(catalogue), config, interval, registry));
}

Monitor::Monitor(std::unique_ptr<usb::Context> ctx, std::unique_ptr<DeviceEvents> events,
                 AllowedPeripherals catalogue, const common::SharedValue<kavlo::Config>& config,
                 std::chrono::milliseconds interval, peripheral::Registry& registry)
    : catalogue_(std::move(catalogue)),
      config_(config),
      interval_(interval),
      registry_(registry),
      ctx_(std::move(ctx)),
      deviceEvents_(std::move(events)),
      worker_([this](std::stop_token stop) { run(std::move(stop)); }) {}

Monitor::~Monitor() {
  worker_.request_stop();
  worker_.join();
}

Monitor::Wake::Wake() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Monitor::Wake::~Wake() {
  if (fd >= 0) ::close(fd);
}

void Monitor::Wake::Ask() const {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Monitor::Wake::Clear() const {
  std::uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

bool Monitor::sleepUntil(std::chrono::steady_clock::time_point& due,
                         std::chrono::steady_clock::time_point lastPass,
                         const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  bool changed = false;
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    if (now >= due) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    pollfd fds[2] = {{wake_->fd, POLLIN, 0}, {deviceEvents_ ? deviceEvents_->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, deviceEvents_ ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      // Not expected of poll on descriptors of ours: the pass's time is kept
      // by sleeping instead.
      std::this_thread::sleep_for(std::min(left, kGoneRecheck));
      continue;
    }
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      // A driver whose device has left the bus, or the stop.
      wake_->Clear();
      due = Clock::now();
      break;
    }
    if (deviceEvents_ && (fds[1].revents & POLLIN) != 0 && deviceEvents_->Take() > 0) {
      changed = true;
      due = std::min(due, std::max(Clock::now() + kEventSettle, lastPass + kMinEventGap));
    }
  }
  return changed;
}

void Monitor::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  common::NameThisThread(common::kUsbMonitorThread);
  const std::stop_callback wakeOnStop(stop, [wake = wake_] { wake->Ask(); });
  int rechecks = 0;
  bool followUp = false;  // a pass is due kEventFollowUp after this one
  while (!stop.stop_requested()) {
    const auto lastPass = Clock::now();
    const bool lingering = pass(*ctx_, stop);
    rechecks = lingering ? rechecks + 1 : 0;
    auto due = lastPass + (lingering && rechecks <= kGoneRechecks ? kGoneRecheck : interval_);
    if (followUp) due = std::min(due, Clock::now() + kEventFollowUp);
    followUp = sleepUntil(due, lastPass, stop);
  }
  // Stopped: the handles of the drivers made here must be closed before the
  // context goes.
  for (const auto& d : added_) {
    const std::string key = d->Record().GetVidPid();
    if (registry_.Find(key) == d) registry_.Remove(key);
    d->Close();
  }
  added_.clear();
}

// The order of a pass, which the registry's versions and so the statuses
// told follow:
//   1. one list of the bus: the drivers' own devices found in it, the other
//      catalogue devices opened;
//   2. arrivals of kinds the registry does not hold: inserted and handed
//      over as "add", in the order of the bus;
//   3. only with the list had: each driver whose device is not in it taken
//      out and handed over as "remove";
//   4. arrivals whose kind was held in 2 and is free after 3 (a device
//      plugged in again): inserted and handed over as "add";
//   5. the bus marked as surveyed once the box has an id.
// Every change is made in the registry before its event is handed over.
bool Monitor::pass(usb::Context& ctx, const std::stop_token& stop) {
  // The devices of the drivers made before this pass are looked for in the
  // list, not opened again.
  const std::vector<std::shared_ptr<peripheral::Driver>> before = added_;
  const bool enrolled = !config_.Load()->KavloId.empty();
  std::vector<const usb::Handle*> known;
  for (const auto& d : before) known.push_back(d->handle());
  // The enumeration's own handles stay open until the end of the pass.
  usb::Context::Enumeration enumeration = ctx.Enumerate(
      [&](const usb::DeviceDescriptor& desc) {
        // Only devices whose class is defined per interface; hubs and
        // vendor-class devices are passed over without a word.
        if (desc.bDeviceClass != 0) return false;
        const std::string vidpid = usb::VidPid(desc.idVendor, desc.idProduct);
        if (!catalogue_.isVidPidValid(vidpid).Type) {
          common::log::Printf("vidpid %s not found in allowed_peripheral.yaml", vidpid);
          return false;
        }
        return true;
      },
      known);
  for (const auto& failure : enumeration.failures) reportFailure(failure);

  // Arrivals, in the order of the bus. A device whose kind is attached
  // already waits: it is a second one of that kind, or the same one plugged
  // in again while its old driver is still registered.
  std::vector<usb::Context::OpenedDevice*> waiting;
  for (auto& opened : enumeration.devices) {
    if (registry_.Contains(usb::VidPid(opened.descriptor.idVendor, opened.descriptor.idProduct))) {
      waiting.push_back(&opened);
      continue;
    }
    attach(opened, stop);
  }
  endReports();

  // Without the device list this pass knows nothing of what is still there,
  // and removes nothing.
  if (!enumeration.listed) return false;
  const auto present = [&](const std::shared_ptr<peripheral::Driver>& d) {
    return std::find(enumeration.present.begin(), enumeration.present.end(), d->handle()) !=
           enumeration.present.end();
  };
  bool lingering = false;
  for (const auto& d : before) {
    if (present(d)) {
      lingering = lingering || d->Gone();
      continue;
    }
    registry_.Remove(d->Record().GetVidPid());
    d->Close();  // waits for an exchange in progress
    std::erase(added_, d);
    handOver(PeripheralEvent{peripheral::kEventRemove, d->Record(), registry_.Version()}, stop);
  }
  // A device plugged in again takes its old driver's place in the same pass.
  for (auto* opened : waiting) {
    const usb::DeviceDescriptor& desc = opened->descriptor;
    if (!registry_.Contains(usb::VidPid(desc.idVendor, desc.idProduct))) attach(*opened, stop);
  }
  // Only once the box has an id are the devices it finds registered.
  if (enrolled) registry_.MarkSurveyed();
  return lingering;
}

void Monitor::attach(usb::Context::OpenedDevice& opened, const std::stop_token& stop) {
  const usb::DeviceDescriptor& desc = opened.descriptor;
  const auto config = config_.Load();
  if (config->KavloId.empty()) return;
  const VidPidLookup entry = catalogue_.isVidPidValid(usb::VidPid(desc.idVendor, desc.idProduct));
  auto made = newDriver(std::move(opened.handle), desc, *config, entry);
  registry_.Insert(made);
  added_.push_back(made);
  handOver(PeripheralEvent{peripheral::kEventAdd, made->Record(), registry_.Version()}, stop);
}

std::shared_ptr<peripheral::Driver> Monitor::newDriver(usb::HandlePtr handle,
                                                       const usb::DeviceDescriptor& desc,
                                                       const kavlo::Config& config,
                                                       const VidPidLookup& entry) {
  peripheral::Peripheral record;
  record.KavloUid = config.KavloId;
  record.VendorId = fmt::format("{:04x}", desc.idVendor);
  record.ProductId = fmt::format("{:04x}", desc.idProduct);
  record.Type = *entry.Type;
  record.Name = entry.Name;
  record.Supported = entry.Supported;
  // The driver may outlive the monitor in a request's hands: it keeps the
  // wake it tells.
  return std::make_shared<peripheral::Driver>(std::move(record), std::move(handle),
                                              [wake = wake_] { wake->Ask(); });
}

void Monitor::reportOnce(const std::string& what, const std::string& line) {
  metThisPass_.insert(what);
  auto [it, fresh] = reported_.try_emplace(what, line);
  if (!fresh && it->second == line) return;
  it->second = line;
  common::log::Println(line);
}

void Monitor::reportFailure(const usb::Context::Failure& failure) {
  const usb::DeviceDescriptor& d = failure.device;
  switch (failure.step) {
    case usb::Context::Failure::Step::List:
      reportOnce("the bus", "USB devices cannot be listed: " + failure.error);
      return;
    case usb::Context::Failure::Step::ReadDescriptor:
      reportOnce(d.Place(), fmt::format("USB device ({}): its device descriptor cannot be read: {}",
                                        d.Place(), failure.error));
      return;
    case usb::Context::Failure::Step::Open:
      reportOnce(DeviceName(d), DeviceName(d) + " cannot be opened: " + failure.error);
      return;
  }
}

void Monitor::endReports() {
  std::erase_if(reported_, [&](const auto& r) { return metThisPass_.count(r.first) == 0; });
  metThisPass_.clear();
}

bool Monitor::handOver(const PeripheralEvent& event, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (events_.PushFor(event, kHandOverPoll)) return true;
  }
  return false;
}

common::Result<AllowedPeripherals> LoadCatalogue() {
  auto content = ReadCatalogueFile(kAllowedPeripheralsFile);
  if (!content) {
    std::printf("%s\n", content.error().text().c_str());
    common::log::Println(content.error().text());
    return common::Fail(content.error());
  }
  auto catalogue = ParseAllowedPeripherals(*content, kAllowedPeripheralsFile);
  if (!catalogue) {
    common::log::Println(catalogue.error().text());
    common::log::Println(catalogue.error().text());
    return common::Fail(catalogue.error());
  }
  return catalogue;
}

}  // namespace discovery
