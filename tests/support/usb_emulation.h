// Emulated USB devices for tests: umockdev's testbed fakes sysfs, udev events
// and the usbfs device nodes, and a handler here answers the usbfs ioctls, so
// the real libusb code runs against devices the test plugs in and out, in
// this process and in child processes (the built daemon) alike.
//
// A test program that uses it calls EnsurePreloaded first thing in main().
// Create the Testbed before the first libusb_init, and libusb_exit every
// context before the Testbed goes: libusb's device watcher is process-wide.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support::usb {

// When umockdev's preload library is not loaded yet, runs this program again
// (the file /proc/self/exe points to, same argv; through the emulator in a
// cross-build) with LD_PRELOAD=libumockdev-preload.so.0 put in front, and, in an
// AddressSanitizer build, verify_asan_link_order=0 added to ASAN_OPTIONS (the
// preload library comes before the sanitizer's runtime). Aborts, saying why,
// when that cannot be done.
void EnsurePreloaded(int argc, char** argv);

struct Endpoint {
  uint8_t address;         // bit 7 set = IN
  uint8_t attributes = 2;  // bmAttributes: 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 64;
};

// What a printer says of its state.
struct PrinterStatus {
  // The answer to the printer class's GET_PORT_STATUS (0x20 paper empty,
  // 0x10 selected, 0x08 no error); none: the device stalls the request.
  std::optional<uint8_t> port;
  // The answer to ESC/POS DLE EOT n, by n (1 to 4); none: no answer.
  std::array<std::optional<uint8_t>, 5> realTime;
};
// Selected without error; DLE EOT 1, 2 and 4 answered with 0x12 (nothing
// wrong).
PrinterStatus ReadyPrinter();
// The same with the paper out: port 0x38; DLE EOT 2 0x32 (stopped by paper
// end), 4 0x72 (paper end).
PrinterStatus PaperOutPrinter();

struct DeviceModel {
  uint16_t vendor = 0, product = 0;
  uint8_t deviceClass = 0;          // 0: defined per interface; 9: hub
  uint8_t interfaceClass = 0xff;    // bInterfaceClass of every interface: 7 printer, 3 HID, 9 hub
  std::vector<Endpoint> endpoints;  // of interface 0, alternate setting 0
  int alternateSettings = 1;  // >1 adds further alternate settings of interface 0 (same endpoints)
  int interfaces = 1;         // further interfaces without endpoints
  std::string product_name;   // optional: the product string descriptor and sysfs "product"
  // A printer that speaks ESC/POS real-time status: an OUT transfer made
  // only of DLE EOT queries (10 04 n) is taken as a question, not recorded
  // as written, and each query is answered on the IN endpoint (a packet of
  // one byte) as the device's PrinterStatus says. Without it such a
  // transfer is data like any other.
  bool realTimeStatus = false;
  // With realTimeStatus: an OUT transfer made only of the process-ID
  // question GS ( H fn 48 (1d 28 48 06 00 30 30 d1 d2 d3 d4) is taken as a
  // question too, not recorded as written. It is answered with 37 22 d1 d2
  // d3 d4 00 on the IN side once the printer has printed what came before
  // it: at once when it can print, else once its state lets it again (or
  // never, while WithholdProcessIds holds). Without processId the question
  // is taken and left unanswered, as a printer that does not know it does.
  bool processId = false;
  // The device's PrinterStatus at plug-in; its port answer is given to the
  // printer class request whether or not it speaks ESC/POS.
  PrinterStatus printer;
};

// Stock devices.
// 04b8:0202, interface class 7, bulk OUT 0x01 and bulk IN 0x81, 64-byte
// packets; a ReadyPrinter that speaks ESC/POS real-time status and answers
// the process-ID question.
DeviceModel ReceiptPrinter();
DeviceModel CashDrawer();  // 1a86:7584, vendor-specific interface, the same endpoints
DeviceModel InOnlyDevice(uint16_t vendor, uint16_t product);  // only bulk IN 0x81
DeviceModel UnlistedDevice();  // a keyboard, 046d:c31c, HID interface with an interrupt IN 0x81
DeviceModel Hub();             // 1d6b:0002, class 9, interrupt IN 0x81

// One plugged-in device. Thread-safe: its ioctls are answered on umockdev's
// own thread while the test reads and scripts it.
class EmulatedDevice {
 public:
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // Every byte written to its OUT endpoints so far, in order.
  std::string Written() const;
  // One entry per completed OUT transfer (URB).
  std::vector<std::string> Writes() const;
  // Waits until Written() has at least `n` bytes; false after `timeout`.
  bool WaitForWritten(std::size_t n, std::chrono::milliseconds timeout) const;

  // Scripts the reply of the next IN transfer on any of its IN endpoints
  // (several queue up, one per transfer; a reply longer than the transfer's
  // buffer is cut to it).
  // Without a scripted reply an IN transfer stays pending (a silent drawer)
  // until a reply is queued, the transfer is discarded (libusb's time-out or
  // cancel: it completes as cancelled/timed out) or the device is unplugged.
  // A reply of 0 bytes completes the transfer with length 0.
  void QueueInPacket(std::string bytes);
  // While held, OUT transfers stay pending (a printer that takes nothing)
  // until discarded or unplugged; HoldWrites(false) completes the held ones,
  // in order, as written.
  void HoldWrites(bool hold);
  // The next OUT transfer completes with a stall (LIBUSB_TRANSFER_STALL);
  // each call stalls one more.
  void StallNext();
  // Halts a bulk or interrupt endpoint, as a device does on an error: its
  // pending transfers and every later one complete with a stall (-EPIPE,
  // LIBUSB_TRANSFER_STALL) until the host clears the halt (USBDEVFS_CLEAR_HALT,
  // libusb_clear_halt). With `clearable` false the device stalls the clear
  // request too: the clear fails with EPIPE and the endpoint stays halted.
  void Halt(uint8_t endpoint, bool clearable = true);
  // The next OUT transfer takes only the first `bytes` of its data (recorded
  // as written) and completes without error with that length; each call
  // shortens one more.
  void ShortenNextWrite(std::size_t bytes);
  // What the printer says of its state from now on.
  void SetPrinterStatus(const PrinterStatus& status);
  // The printer's state changes to `status` once it has taken the next OUT
  // transfer of data (not a question): the paper runs out during a job.
  void SetPrinterStatusAfterNextWrite(const PrinterStatus& status);
  // While held, process-ID questions go unanswered (a printer that answered
  // once and then stays silent); released, the withheld ones are answered
  // when the printer can print.
  void WithholdProcessIds(bool hold);
  // DLE EOT queries received so far, process-ID questions, and
  // GET_PORT_STATUS requests.
  int RealTimeQueries() const;
  int ProcessIdQuestions() const;
  int PortStatusRequests() const;

  // One successful USBDEVFS_CLEAR_HALT.
  struct ClearedHalt {
    uint8_t endpoint;
    int claims, releases;  // Claims() and Releases() at that moment
  };
  // Every clear so far, in order; clearing an endpoint that is not halted
  // counts too, as it reaches the device.
  std::vector<ClearedHalt> ClearHalts() const;

  int Claims() const;          // successful USBDEVFS_CLAIMINTERFACE or DISCONNECT_CLAIM so far
  int Releases() const;        // successful USBDEVFS_RELEASEINTERFACE so far
  int OpenTransfers() const;   // submitted URBs not yet reaped
  std::string VidPid() const;  // "04b8:0202"
  int Address() const;         // device number on bus 1
  bool Plugged() const;

  struct State;  // shared with umockdev's thread, which answers the ioctls

 private:
  friend class Testbed;
  explicit EmulatedDevice(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Testbed {
 public:
  // Creates the umockdev testbed (and its ioctl thread); aborts, saying why,
  // when the preload library is not loaded (see EnsurePreloaded).
  Testbed();
  // Every libusb context must have been ended (libusb_exit), and every child
  // process that uses the devices stopped, before.
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Plugs a device in (the "add" uevent) on bus 1 at the next free address.
  // Two identical models give two devices. The reference stays valid until
  // the Testbed goes, also after Unplug.
  EmulatedDevice& Plug(const DeviceModel& model);
  // Unplugs: pending transfers end as no-device, new ones fail; the "remove"
  // uevent, then the device leaves sysfs.
  void Unplug(EmulatedDevice& device);
  // Makes the device's node unopenable, or openable again. Unopenable, the
  // node in the testbed's directory (where the preload library sends every
  // path under /dev, in this process and in children alike) is a directory:
  // an open fails with EISDIR, which libusb reports as LIBUSB_ERROR_IO. That
  // is how a node without the access a udev rule gives looks to the daemon,
  // since the tests run as root and permission bits do not stop them. The
  // device stays listed with its descriptors; handles already open keep
  // working. Mind a limit of umockdev's preload library (0.17): every failed
  // open of a /dev path (this one, or a node that is missing) leaves an
  // entry behind, and the process aborts with "fd_map_add(): overflow" at
  // about the fiftieth. A test can fail a few dozen opens (a monitor pass
  // opens each listed device once); CTest runs each test in its own process.
  void SetOpenable(EmulatedDevice& device, bool openable);
  // What a child process needs in its environment to see the same devices:
  // LD_PRELOAD and UMOCKDEV_DIR.
  std::map<std::string, std::string> ChildEnvironment() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support::usb
