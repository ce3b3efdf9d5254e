// The USB layer over libusb 1.0: the process's one USB context with its event
// thread, enumeration, opened device handles, and the exchange a print job or
// a drawer command makes: claim interface 0, one transfer on its first
// endpoint of the wanted direction, release.
//
// Ownership. Every libusb object is owned by one of the types below, so that
// no path, error or unplug leaks one: the context by `Context` (which also
// owns and joins its event thread before freeing the context), a handle by
// `Handle` (closed once, by its destructor or Close), a claimed interface by
// `ClaimedInterface` (released by its destructor). Device lists,
// configuration descriptors and transfers never leave usb.cpp and are held
// by unique_ptrs with libusb's own free functions there.
//
// Threads. The context's event thread completes the asynchronous transfers;
// every other call runs on its caller's thread. A `Device` (a handle with its
// lock) is shared between discovery, which closes it when the device goes
// away, and the workers that run exchanges on it: the lock is held for a
// whole exchange and for the close, so a handle is never closed under a
// transfer and two exchanges with one device never overlap.
//
// <libusb.h> stays inside this package's sources: callers see these types
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct libusb_context;
struct libusb_device_handle;

namespace peripheral {

class Device;

namespace usb {

// What enumeration shows of a device before it is opened.
struct DeviceDescriptor {
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint8_t bDeviceClass = 0;
  // Where the device sits now: its bus and the address the host gave it. A
  // device plugged in again gets a new address.
  std::uint8_t busNumber = 0;
  std::uint8_t deviceAddress = 0;

  // "bus 1 device 5"
  std::string Place() const;
};

// "%04x:%04x" of vendor and product: the catalogue's text and registry key.
std::string VidPid(std::uint16_t vendor, std::uint16_t product);

// Whether an error of a call or a transfer says that the device has left the
// bus (libusb's NO_DEVICE): the handle will never reach it again.
bool DeviceGone(const common::Error& error);

// An open device handle; closed once, at the latest by the destructor. It
// must be closed before the context it came from is freed.
class Handle {
 public:
  explicit Handle(libusb_device_handle* handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  libusb_device_handle* get() const { return handle_; }
  void Close();

 private:
  libusb_device_handle* handle_;
};
using HandlePtr = std::unique_ptr<Handle>;

// The process's USB context and its event thread, which calls
// libusb_handle_events_timeout_completed in a loop until the context is
// freed. The thread sleeps until libusb has something for it (a transfer's
// completion or time-out, a handle opened or closed, a hot-plug message) or
// the context is being freed; it does not wake on a clock of its own. After a
// failed call it pauses, longer with each failure in a row, so that a
// lasting failure neither spins nor floods the log (usb_event_backoff.h);
// the destructor's stop ends a pause at once.
class Context {
 public:
  // Fails with libusb's error name when the library cannot be initialised.
  static common::Result<std::unique_ptr<Context>> Create();
  // Stops and joins the event thread, then frees the context. Every handle
  // opened in it must be closed before.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A device the filter chose, opened.
  struct OpenedDevice {
    DeviceDescriptor descriptor;
    HandlePtr handle;
  };
  // What the walk could not do, and on which device.
  struct Failure {
    enum class Step {
      List,            // the device list itself: `device` is empty
      ReadDescriptor,  // `device` holds only the bus number and address
      Open,            // `device` is whole
    };
    Step step;
    DeviceDescriptor device;
    std::string error;  // libusb's error name ("LIBUSB_ERROR_ACCESS")
  };
  struct Enumeration {
    std::vector<OpenedDevice> devices;
    std::vector<Failure> failures;
    // Of the known handles, those whose very device is on the bus.
    std::vector<const Handle*> present;
    // Whether the device list itself was had: without it, nothing is known
    // of what is present.
    bool listed = false;
  };
  // Walks the bus: reads each device's descriptor, asks `filter`, opens the
  // devices it chooses. A device behind one of the `known` handles is
  // reported in `present` instead: neither offered nor opened again. That is
  // the very device, not one with the same ids: a device unplugged and
  // plugged in again is new, and the old handle does not reach it. A failure
  // does not stop the walk: each one is reported with the device it
  // concerns. A chosen device that has gone by the time it is opened is
  // passed over without a failure. When the device list itself cannot be
  // had, that failure and nothing else.
  Enumeration Enumerate(const std::function<bool(const DeviceDescriptor&)>& filter,
                        const std::vector<const Handle*>& known = {});

 private:
  explicit Context(libusb_context* ctx);
  void handleEvents(const std::stop_token& stop);

  struct EventThread;
  libusb_context* ctx_;
  std::unique_ptr<EventThread> events_;
};

// Bounds of the wait for one transfer.
//
// A drawer answers a status read with the packet it has ready, within a few
// milliseconds; one that stays silent must not hold its queue for ever, so a
// read gives up after this.
inline constexpr std::chrono::milliseconds kReadTimeout{3000};
// A write ends when the printer has taken the bytes, and a thermal printer
// takes them about as fast as it prints (100-250 mm/s): a full-width raster
// line of 72 bytes per eighth of a millimetre is 30-90 KB/s even at 50-150
// mm/s, and text far less. A write is given kWriteTimeoutBase and a second
// for every kWriteBytesPerSecond bytes, at most kWriteTimeout: a long
// receipt with a logo (a few hundred kilobytes, within a minute) still fits,
// and a printer that stopped taking data (out of paper with a full buffer,
// jammed) frees its worker, and the till waiting for the answer, soon.
inline constexpr std::chrono::milliseconds kWriteTimeoutBase{10000};
inline constexpr std::size_t kWriteBytesPerSecond = 4096;
inline constexpr std::chrono::milliseconds kWriteTimeout{120000};
std::chrono::milliseconds WriteTimeoutFor(std::size_t bytes);

enum class Direction { Out, In };

// One endpoint as its descriptor gives it.
struct Endpoint {
  std::uint8_t address = 0;     // bEndpointAddress
  std::uint8_t attributes = 0;  // bmAttributes: transfer type in bits 0-1
  std::uint16_t maxPacketSize = 0;

  int Number() const { return address & 0x0f; }
  Direction direction() const { return (address & 0x80) != 0 ? Direction::In : Direction::Out; }
  bool IsBulk() const { return (attributes & 0x03) == 0x02; }
  // "ep #1 OUT (address 0x01) bulk [64 bytes]"; an isochronous endpoint adds
  // "- <sync> <usage>", an interrupt one "- <usage>", before the size.
  std::string Describe() const;
};

// Interface 0 of the active configuration, claimed for one exchange, with
// the endpoints of its alternate setting 0. Holds the device's lock from
// the claim until it is destroyed, when it releases the interface.
class ClaimedInterface {
 public:
  ClaimedInterface(ClaimedInterface&&) = default;
  ~ClaimedInterface();

  const std::vector<Endpoint>& Endpoints() const { return endpoints_; }
  // bInterfaceClass of interface 0's setting 0 (7: a printer).
  std::uint8_t InterfaceClass() const { return interfaceClass_; }
  // The first endpoint of `direction` in the setting's own order.
  std::optional<Endpoint> FirstEndpoint(Direction direction) const;
  // One transfer of the endpoint's own type (bulk or interrupt): `data`
  // written in one piece for OUT; for IN, one read into a buffer of the
  // endpoint's maximum packet size. Waits at most `timeout` for libusb to
  // complete it. Returns what was read (IN) or the count written (OUT).
  // A transfer that the device stalls fails; the endpoint's halt is then
  // cleared, while the interface is still claimed, so that the next
  // exchange finds the endpoint working. The error names the stall, and
  // says so when the halt could not be cleared either.
  common::Result<std::size_t> Write(const Endpoint& endpoint, std::string_view data,
                                    std::chrono::milliseconds timeout);
  common::Result<std::string> Read(const Endpoint& endpoint, std::chrono::milliseconds timeout);
  // A control request to the device that reads at most `length` bytes (an IN
  // request: bit 7 of `requestType` set); what the device answered. A
  // request the device refuses fails as a stall.
  common::Result<std::string> ControlIn(std::uint8_t requestType, std::uint8_t request,
                                        std::uint16_t value, std::uint16_t index,
                                        std::uint16_t length, std::chrono::milliseconds timeout);

 private:
  friend class peripheral::Device;
  ClaimedInterface(std::unique_lock<std::mutex> lock, libusb_device_handle* handle,
                   std::uint8_t interfaceClass, std::vector<Endpoint> endpoints);
  common::Result<std::size_t> transfer(const Endpoint& endpoint, unsigned char* buffer, int length,
                                       std::chrono::milliseconds timeout);

  std::unique_lock<std::mutex> lock_;
  libusb_device_handle* handle_;
  std::uint8_t interfaceClass_;
  std::vector<Endpoint> endpoints_;
};

}  // namespace usb

// An attached device's open handle with the lock that every exchange and the
// close hold.
class Device {
 public:
  explicit Device(usb::HandlePtr handle) : handle_(std::move(handle)) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Claims interface 0 of the active configuration for one exchange: reads
  // the active configuration, detaches the kernel driver from each of its
  // interfaces (none bound, or detaching not supported, is fine), claims
  // interface 0 and, when it has several alternate settings, selects 0.
  // Waits for an exchange that is running on the device to end first.
  //
  // A driver detached stays detached while the handle is open: releasing the
  // interface gives nothing back to the kernel. Handing the device back after
  // every exchange made the kernel probe its driver again each time (a
  // printer's usblp asks for the device id, udev announces a new node), for
  // a device the daemon is going to claim again with the next request.
  common::Result<usb::ClaimedInterface> Claim();
  // Lets the kernel's drivers bind again to the interfaces a claim kept free
  // of them (a device that has left the bus, or an interface that no driver
  // wants, takes nothing) and closes the handle, after any running exchange;
  // later claims fail.
  void Close();
  bool Closed() const;
  // The handle, for discovery's presence check; null once closed.
  const usb::Handle* handle() const { return handle_.get(); }

 private:
  mutable std::mutex mu_;
  usb::HandlePtr handle_;
  // The interfaces a claim kept free of kernel drivers.
  std::vector<int> detached_;
};

}  // namespace peripheral
