#include "peripheral/usb.h"

#include <libusb.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/thread_name.h"
#include "peripheral/usb_event_backoff.h"

namespace peripheral::usb {

namespace {

std::string ErrorName(int code) {
  return libusb_error_name(code);
}

common::Error UsbError(std::string_view step, int code) {
  return common::Error(fmt::format("{}: {}", step, ErrorName(code)));
}

const char* TransferStatusName(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return "LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_TRANSFER_ERROR:
      return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT:
      return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED:
      return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL:
      return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE:
      return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW:
      return "LIBUSB_TRANSFER_OVERFLOW";
  }
  return "LIBUSB_TRANSFER_UNKNOWN";
}

struct DeviceListDeleter {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListDeleter>;

struct ConfigDescriptorDeleter {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigDescriptor = std::unique_ptr<libusb_config_descriptor, ConfigDescriptorDeleter>;

struct TransferDeleter {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};
using Transfer = std::unique_ptr<libusb_transfer, TransferDeleter>;

// The device list of the context; on failure libusb's error code.
tl::expected<std::pair<DeviceList, ssize_t>, int> GetDeviceList(libusb_context* ctx) {
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) return tl::unexpected<int>(static_cast<int>(n));
  return std::make_pair(DeviceList(list), n);
}

// The names of an endpoint's attributes as its description shows them.
const char* TransferTypeName(std::uint8_t attributes) {
  switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_CONTROL:
      return "control";
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS:
      return "isochronous";
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK:
      return "bulk";
    default:
      return "interrupt";
  }
}

const char* IsoSyncName(std::uint8_t attributes) {
  switch ((attributes >> 2) & 0x03) {
    case LIBUSB_ISO_SYNC_TYPE_NONE:
      return "none";
    case LIBUSB_ISO_SYNC_TYPE_ASYNC:
      return "async";
    case LIBUSB_ISO_SYNC_TYPE_ADAPTIVE:
      return "adaptive";
    default:
      return "sync";
  }
}

const char* IsoUsageName(std::uint8_t attributes) {
  switch ((attributes >> 4) & 0x03) {
    case LIBUSB_ISO_USAGE_TYPE_DATA:
      return "data";
    case LIBUSB_ISO_USAGE_TYPE_FEEDBACK:
      return "feedback";
    case LIBUSB_ISO_USAGE_TYPE_IMPLICIT:
      return "implicit feedback";
    default:
      return "reserved";
  }
}

// Interrupt endpoints use the same two bits for their own usage.
const char* InterruptUsageName(std::uint8_t attributes) {
  switch ((attributes >> 4) & 0x03) {
    case 0:
      return "periodic";
    case 1:
      return "notification";
    default:
      return "reserved";
  }
}

}  // namespace

bool DeviceGone(const common::Error& error) {
  // Both spellings end so: LIBUSB_ERROR_NO_DEVICE and LIBUSB_TRANSFER_NO_DEVICE.
  return error.text().find("_NO_DEVICE") != std::string::npos;
}

std::string VidPid(std::uint16_t vendor, std::uint16_t product) {
  return fmt::format("{:04x}:{:04x}", vendor, product);
}

std::chrono::milliseconds WriteTimeoutFor(std::size_t bytes) {
  // In 64 bits: on the box size_t has 32, and bytes times a thousand
  // overflowed it above 4.29 MB, giving a large job a short bound.
  const std::uint64_t forSizeMs =
      std::uint64_t{bytes} / kWriteBytesPerSecond * 1000 +
      std::uint64_t{bytes} % kWriteBytesPerSecond * 1000 / kWriteBytesPerSecond;
  const auto room = static_cast<std::uint64_t>((kWriteTimeout - kWriteTimeoutBase).count());
  return kWriteTimeoutBase + std::chrono::milliseconds(std::min(forSizeMs, room));
}

std::string DeviceDescriptor::Place() const {
  return fmt::format("bus {} device {}", busNumber, deviceAddress);
}

// ---- Handle -----------------------------------------------------------------

void Handle::Close() {
  if (handle_ == nullptr) return;
  libusb_close(handle_);
  handle_ = nullptr;
}

// ---- Context ----------------------------------------------------------------

struct Context::EventThread {
  // The pause after a failed call; the stop wakes it, so that the destructor
  // never waits for a pause to end.
  std::mutex mu;
  std::condition_variable_any paused;
  std::jthread thread;
};

common::Result<std::unique_ptr<Context>> Context::Create() {
  libusb_context* ctx = nullptr;
  const int rc = libusb_init(&ctx);
  if (rc != LIBUSB_SUCCESS) return common::Fail(UsbError("initialise libusb", rc));
  return std::unique_ptr<Context>(new Context(ctx));
}

Context::Context(libusb_context* ctx) : ctx_(ctx), events_(std::make_unique<EventThread>()) {
  events_->thread = std::jthread([this](std::stop_token stop) { handleEvents(stop); });
}

Context::~Context() {
  events_->thread.request_stop();
  libusb_interrupt_event_handler(ctx_);
  events_->thread.join();
  libusb_exit(ctx_);
}

namespace {

// How long one wait of the event thread may last when nothing happens. It is
// no deadline for any work: libusb wakes the wait itself for everything the
// thread serves (a transfer's time-out through its own timer, a completion
// through the device's descriptor, a handle opened or closed and a hot-plug
// message through its event pipe), and the destructor wakes it with
// libusb_interrupt_event_handler. So the value only sets how often an idle
// box wakes for nothing: once a minute, the wait libusb_handle_events uses.
constexpr timeval kEventWait{60, 0};

}  // namespace

void Context::handleEvents(const std::stop_token& stop) {
  // Named for `top -H` and the benchmark, which tell its CPU time apart.
  common::NameThisThread(common::kUsbEventsThread);
  EventBackoff backoff;
  while (!stop.stop_requested()) {
    timeval tv = kEventWait;
    const int rc = libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    if (rc == LIBUSB_SUCCESS) {
      if (auto line = backoff.Succeeded()) common::log::Println(*line);
    } else if (rc != LIBUSB_ERROR_INTERRUPTED) {  // the destructor's wake-up: no failure
      const EventBackoff::Step step = backoff.Failed(ErrorName(rc));
      if (step.line) common::log::Println(*step.line);
      std::unique_lock lock(events_->mu);
      events_->paused.wait_for(lock, stop, step.pause, [] { return false; });
    }
  }
}

Context::Enumeration Context::Enumerate(const std::function<bool(const DeviceDescriptor&)>& filter,
                                        const std::vector<const Handle*>& known) {
  Enumeration out;
  auto list = GetDeviceList(ctx_);
  if (!list) {
    out.failures.push_back(Failure{Failure::Step::List, {}, ErrorName(list.error())});
    return out;
  }
  out.listed = true;
  const auto& [devices, count] = *list;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device* dev = devices.get()[i];
    // An open handle keeps its device object alive, so the object's address
    // names that very device for as long as the handle is open.
    const auto mine = std::find_if(known.begin(), known.end(), [&](const Handle* h) {
      return h != nullptr && h->get() != nullptr && libusb_get_device(h->get()) == dev;
    });
    if (mine != known.end()) {
      out.present.push_back(*mine);
      continue;
    }
    DeviceDescriptor seen;
    seen.busNumber = libusb_get_bus_number(dev);
    seen.deviceAddress = libusb_get_device_address(dev);
    libusb_device_descriptor desc{};
    if (const int rc = libusb_get_device_descriptor(dev, &desc); rc != LIBUSB_SUCCESS) {
      out.failures.push_back(Failure{Failure::Step::ReadDescriptor, seen, ErrorName(rc)});
      continue;
    }
    seen.idVendor = desc.idVendor;
    seen.idProduct = desc.idProduct;
    seen.bDeviceClass = desc.bDeviceClass;
    if (!filter(seen)) continue;
    libusb_device_handle* handle = nullptr;
    if (const int rc = libusb_open(dev, &handle); rc != LIBUSB_SUCCESS) {
      // A device unplugged while the bus is walked is simply not there any
      // more; only a device that is there and cannot be opened fails.
      if (rc != LIBUSB_ERROR_NO_DEVICE) {
        out.failures.push_back(Failure{Failure::Step::Open, seen, ErrorName(rc)});
      }
      continue;
    }
    out.devices.push_back(OpenedDevice{seen, std::make_unique<Handle>(handle)});
  }
  return out;
}

// ---- Endpoints and the exchange -------------------------------------------

std::string Endpoint::Describe() const {
  std::string out = fmt::format("ep #{} {} (address 0x{:02x}) {}", Number(),
                                direction() == Direction::In ? "IN" : "OUT", address,
                                TransferTypeName(attributes));
  switch (attributes & LIBUSB_TRANSFER_TYPE_MASK) {
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS:
      out += fmt::format(" - {} {}", IsoSyncName(attributes), IsoUsageName(attributes));
      break;
    case LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT:
      out += fmt::format(" - {}", InterruptUsageName(attributes));
      break;
    default:
      break;
  }
  out += fmt::format(" [{} bytes]", maxPacketSize);
  return out;
}

ClaimedInterface::ClaimedInterface(std::unique_lock<std::mutex> lock, libusb_device_handle* handle,
                                   std::uint8_t interfaceClass, std::vector<Endpoint> endpoints)
    : lock_(std::move(lock)),
      handle_(handle),
      interfaceClass_(interfaceClass),
      endpoints_(std::move(endpoints)) {}

ClaimedInterface::~ClaimedInterface() {
  // A moved-from interface owns nothing. A failed release (the device has
  // gone) leaves nothing to undo.
  if (lock_.owns_lock() && handle_ != nullptr) libusb_release_interface(handle_, 0);
}

std::optional<Endpoint> ClaimedInterface::FirstEndpoint(Direction direction) const {
  for (const Endpoint& ep : endpoints_) {
    if (ep.direction() == direction) return ep;
  }
  return std::nullopt;
}

namespace {

// What the completion callback hands back to the waiting caller.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void LIBUSB_CALL OnTransferDone(libusb_transfer* transfer) {
  auto* c = static_cast<Completion*>(transfer->user_data);
  std::lock_guard lock(c->mu);
  c->done = true;
  c->cv.notify_all();
}

}  // namespace

namespace {

// Submits `t` and waits for its completion. libusb completes every submitted
// transfer through the event thread: with its data, at the time-out it was
// given, or when the device goes away. So this wait ends, and the transfer
// is freed only after it. A submission failure is the error.
common::Status SubmitAndWait(libusb_transfer* t, Completion& completion, const std::string& what) {
  if (const int rc = libusb_submit_transfer(t); rc != LIBUSB_SUCCESS) {
    return common::Fail(UsbError(what, rc));
  }
  std::unique_lock lock(completion.mu);
  completion.cv.wait(lock, [&] { return completion.done; });
  return common::Ok();
}

}  // namespace

common::Result<std::size_t> ClaimedInterface::transfer(const Endpoint& endpoint,
                                                       unsigned char* buffer, int length,
                                                       std::chrono::milliseconds timeout) {
  Transfer t(libusb_alloc_transfer(0));
  if (!t) return common::Fail(UsbError("allocate a transfer", LIBUSB_ERROR_NO_MEM));
  Completion completion;
  const auto ms = static_cast<unsigned int>(timeout.count());
  const bool interrupt =
      (endpoint.attributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT;
  if (interrupt) {
    libusb_fill_interrupt_transfer(t.get(), handle_, endpoint.address, buffer, length,
                                   OnTransferDone, &completion, ms);
  } else {
    libusb_fill_bulk_transfer(t.get(), handle_, endpoint.address, buffer, length, OnTransferDone,
                              &completion, ms);
  }
  const std::string what = fmt::format("{} transfer on endpoint 0x{:02x}",
                                       interrupt ? "interrupt" : "bulk", endpoint.address);
  if (auto submitted = SubmitAndWait(t.get(), completion, what); !submitted) {
    return common::Fail(submitted.error());
  }
  if (t->status != LIBUSB_TRANSFER_COMPLETED) {
    std::string text = fmt::format("{}: {}", what, TransferStatusName(t->status));
    if (t->status == LIBUSB_TRANSFER_TIMED_OUT) {
      // A write that timed out may have moved a part: that part is with the
      // device (a printer prints it), so the count is told, and nothing is
      // sent again.
      if (endpoint.direction() == Direction::Out && t->actual_length > 0) {
        text += fmt::format(" ({} of {} bytes taken within {} ms)", t->actual_length, length,
                            timeout.count());
      } else {
        text += fmt::format(" (nothing within {} ms)", timeout.count());
      }
    }
    if (t->status == LIBUSB_TRANSFER_STALL) {
      // A stalled endpoint stays halted, and stalls every later transfer,
      // until the host clears the halt; this is done here, while the
      // interface is still claimed. The clear is one control request, which
      // the kernel bounds (5 s, USB_CTRL_SET_TIMEOUT).
      if (const int rc = libusb_clear_halt(handle_, endpoint.address); rc != LIBUSB_SUCCESS) {
        text += fmt::format("; clearing the halt failed too: {}", ErrorName(rc));
      }
    }
    common::Error failed(std::move(text));
    if (endpoint.direction() == Direction::Out) failed = failed.WithBytesSent(t->actual_length);
    return common::Fail(std::move(failed));
  }
  return static_cast<std::size_t>(t->actual_length);
}

common::Result<std::string> ClaimedInterface::ControlIn(std::uint8_t requestType,
                                                        std::uint8_t request, std::uint16_t value,
                                                        std::uint16_t index, std::uint16_t length,
                                                        std::chrono::milliseconds timeout) {
  Transfer t(libusb_alloc_transfer(0));
  if (!t) return common::Fail(UsbError("allocate a transfer", LIBUSB_ERROR_NO_MEM));
  Completion completion;
  std::vector<unsigned char> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
  libusb_fill_control_setup(buffer.data(), requestType, request, value, index, length);
  libusb_fill_control_transfer(t.get(), handle_, buffer.data(), OnTransferDone, &completion,
                               static_cast<unsigned int>(timeout.count()));
  const std::string what = fmt::format("control request 0x{:02x} 0x{:02x}", requestType, request);
  if (auto submitted = SubmitAndWait(t.get(), completion, what); !submitted) {
    return common::Fail(submitted.error());
  }
  // A stall on the control endpoint refuses this request only: the next
  // setup packet clears it, so there is no halt to clear.
  if (t->status != LIBUSB_TRANSFER_COMPLETED) {
    return common::Fail(fmt::format("{}: {}", what, TransferStatusName(t->status)));
  }
  const auto* data = libusb_control_transfer_get_data(t.get());
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<std::size_t>(t->actual_length));
}

common::Result<std::size_t> ClaimedInterface::Write(const Endpoint& endpoint, std::string_view data,
                                                    std::chrono::milliseconds timeout) {
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return common::Fail(fmt::format("{} bytes are too many for one transfer", data.size()));
  }
  // libusb does not write through the buffer of an OUT transfer.
  auto* buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
  return transfer(endpoint, buffer, static_cast<int>(data.size()), timeout);
}

common::Result<std::string> ClaimedInterface::Read(const Endpoint& endpoint,
                                                   std::chrono::milliseconds timeout) {
  std::string buffer(endpoint.maxPacketSize, '\0');
  auto n = transfer(endpoint, reinterpret_cast<unsigned char*>(buffer.data()),
                    static_cast<int>(buffer.size()), timeout);
  if (!n) return common::Fail(n.error());
  buffer.resize(*n);
  return buffer;
}

}  // namespace peripheral::usb

namespace peripheral {

common::Result<usb::ClaimedInterface> Device::Claim() {
  using usb::UsbError;
  std::unique_lock lock(mu_);
  if (!handle_ || handle_->get() == nullptr) return common::Fail("the device's handle is closed");
  libusb_device_handle* h = handle_->get();

  int configuration = 0;
  if (const int rc = libusb_get_configuration(h, &configuration); rc != LIBUSB_SUCCESS) {
    return common::Fail(UsbError("read the active configuration", rc));
  }
  libusb_config_descriptor* raw = nullptr;
  if (const int rc = libusb_get_active_config_descriptor(libusb_get_device(h), &raw);
      rc != LIBUSB_SUCCESS) {
    return common::Fail(UsbError("read the active configuration's descriptor", rc));
  }
  const usb::ConfigDescriptor config(raw);

  // Every interface's kernel driver is detached, so that none holds the
  // device while the box uses it. Once detached, a driver finds none bound
  // (NOT_FOUND) on the later claims, unless something bound it again.
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    if (itf.num_altsetting < 1) continue;
    const int number = itf.altsetting[0].bInterfaceNumber;
    const int rc = libusb_detach_kernel_driver(h, number);
    if (rc == LIBUSB_ERROR_NOT_SUPPORTED) continue;
    if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NOT_FOUND) {
      return common::Fail(
          UsbError(fmt::format("detach the kernel driver of interface {}", number), rc));
    }
    // None bound may be the doing of an earlier daemon killed before it
    // could give the interface back: the close gives it back all the same.
    if (std::find(detached_.begin(), detached_.end(), number) == detached_.end()) {
      detached_.push_back(number);
    }
  }

  const libusb_interface* interface0 = nullptr;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& itf = config->interface[i];
    if (itf.num_altsetting >= 1 && itf.altsetting[0].bInterfaceNumber == 0) interface0 = &itf;
  }
  if (interface0 == nullptr) {
    return common::Fail(fmt::format("configuration {} has no interface 0", configuration));
  }

  if (const int rc = libusb_claim_interface(h, 0); rc != LIBUSB_SUCCESS) {
    return common::Fail(UsbError("claim interface 0", rc));
  }
  // From here the interface is ours: the ClaimedInterface releases it on
  // every way out.
  const libusb_interface_descriptor* setting0 = nullptr;
  for (int a = 0; a < interface0->num_altsetting; ++a) {
    if (interface0->altsetting[a].bAlternateSetting == 0) setting0 = &interface0->altsetting[a];
  }
  std::vector<usb::Endpoint> endpoints;
  if (setting0 != nullptr) {
    for (int e = 0; e < setting0->bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = setting0->endpoint[e];
      endpoints.push_back(usb::Endpoint{ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
    }
  }
  usb::ClaimedInterface claimed(std::move(lock), h,
                                setting0 != nullptr ? setting0->bInterfaceClass : 0,
                                std::move(endpoints));
  if (interface0->num_altsetting > 1) {
    if (const int rc = libusb_set_interface_alt_setting(h, 0, 0); rc != LIBUSB_SUCCESS) {
      return common::Fail(UsbError("select alternate setting 0 of interface 0", rc));
    }
  }
  return claimed;
}

void Device::Close() {
  std::lock_guard lock(mu_);
  if (!handle_ || handle_->get() == nullptr) return;
  // Nothing is claimed between exchanges, so the kernel can take each
  // interface back; failing that (the device has gone, no driver wants the
  // interface) is nothing to undo.
  for (const int number : detached_) (void)libusb_attach_kernel_driver(handle_->get(), number);
  detached_.clear();
  handle_->Close();
}

bool Device::Closed() const {
  std::lock_guard lock(mu_);
  return !handle_ || handle_->get() == nullptr;
}

}  // namespace peripheral
