// A USB peripheral: its record (a value: identifiers, names, type), the
// driver of an attached one (the record with its device and the exchanges),
// the process-wide registry of drivers and the print queue.
//
// Ownership and threads. Discovery makes a driver when it opens a catalogue
// device, puts it into the registry and hands a copy of its record over in an
// event; workers reach the device attached now through the registry, never
// through a record. Discovery closes the driver's handle when the device goes
// away, under the handle's own lock, so it is never closed under a transfer.
// Records are values and need no lock; the registry has its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apispec_v2/schemas.h"
#include "common/blocking_queue.h"
#include "common/result.h"
#include "peripheral/printer_state.h"
#include "peripheral/status_update.h"
#include "peripheral/usb.h"

namespace peripheral {

// Discovery events.
inline constexpr const char* kEventAdd = "add";
inline constexpr const char* kEventRemove = "remove";

// One print job: the complete byte stream for the receipt printer, and who
// wants to know whether it came out.
struct PrintJob {
  std::string data;
  // Called by the print-queue worker once the job was printed (true) or
  // failed (false); may be empty.
  std::function<void(bool printed)> done;
};
using PrintJobQueue = common::BlockingQueue<PrintJob>;

struct CompactPeripheral {
  std::string Event;
  std::string PeripheralUid;
  KavloPeripheralTypeENUM Type;
  std::string Name;
  bool Supported = false;

  bool operator==(const CompactPeripheral&) const = default;
};

// A peripheral's record: what identifies it and what the box calls it. A
// value, fixed once discovery made it; the device behind it is its Driver's.
struct Peripheral {
  std::string KavloUid;
  std::string VendorId;   // four lower-case hexadecimal digits ("%04x")
  std::string ProductId;  // the same form
  KavloPeripheralTypeENUM Type;
  std::string Name;
  bool Supported = false;

  // The registry key, "%s:%s" of vendor and product id (04b8:0202).
  std::string GetVidPid() const;
  // "%s-%s-%s" of kavlo uid, vendor id and product id (k7-04b8-0202): the
  // peripheral's uid in the back end.
  std::string Uid() const;
  // The name of the peripheral's broker queue: the same text as Uid().
  std::string MessageQueueName() const;
  // The registration entry kept in the configuration: "%s%s" of vendor and
  // product id (04b80202).
  std::string RegistrationEntry() const;

  // Exact, case-sensitive comparisons of Type.
  bool isCashDrawer() const;
  bool isPrinter() const;

  // What the back end is told when the peripheral is in `status`.
  StatusUpdate WithStatus(KavloPeripheralStatusENUM status) const;
  // The short form of the record for `event` (kEventAdd, kEventRemove).
  CompactPeripheral Compact(const std::string& event) const;

  bool operator==(const Peripheral&) const = default;
};

// Logs the compact record as
// "{Event:add PeripheralUid:k7-04b8-0202 Type:RECEIPT_PRINTER Name:Front printer
// Supported:true}".
void PrintInfo(const CompactPeripheral& c);

// The driver of an attached peripheral: its record and the open handle of
// the device behind it, and the exchanges a request makes with that device.
// Each exchange claims interface 0, moves its bytes in one transfer on the
// first endpoint of the wanted direction and releases the interface; the
// device's lock keeps two exchanges from overlapping and a close from
// cutting one.
//
// A device that leaves the bus shows first in an exchange, as libusb's
// NO_DEVICE: that request fails, the driver counts as gone (requests for it
// are answered as for an absent peripheral) and `gone` is told, once, so
// that discovery looks at the bus without waiting for its next poll.
class Driver {
 public:
  Driver(Peripheral record, usb::HandlePtr handle, std::function<void()> gone = {})
      : record_(std::move(record)), device_(std::move(handle)), tellGone_(std::move(gone)) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const Peripheral& Record() const { return record_; }

  // What a request on the peripheral's queue does, by the record's type: a
  // cash drawer opens on "open" and reports its state on "status" (exact
  // texts) and does nothing on anything else; a printer prints the body;
  // any other type does nothing. Nothing done: an empty text and no error.
  common::Result<std::string> Action(const std::string& request);
  // Writes the drawer's open command (5E 48 48); "OK".
  common::Result<std::string> CashDrawerOpen();
  // Reads the packet the drawer has ready: "open" (first byte 0x80) or
  // "closed" (0x00); any other first byte is an error.
  common::Result<std::string> CashDrawerStatus();
  // Prints `body` as it is (PrintData); "OK".
  common::Result<std::string> Print(const std::string& body);
  // Prints a job, within one claim of the interface: asks the printer its
  // state (printer_state.h), and when it reports that it cannot print (paper
  // out, cover open, off line, an error) fails without sending a byte of the
  // job; otherwise writes the job in one transfer (as WriteToFirstOut). A
  // printer that answered DLE EOT and knows the process-ID question (and
  // KAVLO_PRINT_CONFIRM is on) is then asked whether it has printed the job,
  // and the job succeeds only once it says so (awaitConfirmation); one that
  // answered DLE EOT only is asked its state again. A printer that cannot
  // print now (paper ran out during the job) fails the job, whose bytes it
  // has taken and prints once it can. A job is never sent twice. A printer
  // that does not answer prints as before. The count written; a failure
  // carries the count the printer took (Error::bytesSent).
  common::Result<std::size_t> PrintData(std::string_view data);
  // The printer's last known state and when it was read (unknown and never
  // before its first job).
  PrinterStatus LastPrinterStatus() const;
  // Writes `data` in one transfer; the count written, all of `data` (at
  // least 1). A write that moved nothing fails with "could not write data
  // to " and the endpoint's description; one that moved only a part of
  // `data` adds ": wrote N of M bytes".
  common::Result<std::size_t> WriteToFirstOut(std::string_view data);
  // Reads one packet of at most the endpoint's packet size; may be empty.
  common::Result<std::string> ReadFromFirstIn();

  // Whether an exchange found that the device has left the bus.
  bool Gone() const { return gone_; }
  // Closes the handle, after any running exchange; later exchanges fail.
  void Close() { device_.Close(); }
  bool Closed() const { return device_.Closed(); }
  // The handle, for discovery's presence check; null once closed.
  const usb::Handle* handle() const { return device_.handle(); }

 private:
  // The error of a failed exchange, as the request reports it; notes a
  // device that has gone.
  common::Error failed(const common::Error& error);
  common::Result<std::size_t> writeAll(usb::ClaimedInterface& claimed,
                                       const usb::Endpoint& endpoint, std::string_view data);
  // Keeps a reading as the printer's last known state; says when the paper
  // starts and stops being near its end.
  void notePrinterState(PrinterCondition condition);
  // The failure of a job whose `written` bytes the printer took and then
  // reported it cannot print.
  common::Error takenButStopped(PrinterCondition condition, std::size_t written) const;
  // Whether the printer answers the process-ID question: asked once, alone,
  // before its first job, and said in the log. Called under a claim.
  bool knowsProcessId(usb::ClaimedInterface& claimed, const usb::Endpoint& out,
                      const usb::Endpoint& in, PrinterReplies& replies);
  // Asks whether the job's `written` bytes are printed and waits for the
  // answer, within the bound of their write, asking the printer's state
  // every kConfirmStatePoll; fails when it cannot print or does not answer.
  common::Status awaitConfirmation(usb::ClaimedInterface& claimed, const usb::Endpoint& out,
                                   const usb::Endpoint& in, std::size_t written,
                                   PrinterReplies& replies);
  // Reads the IN endpoint until the process-ID answer `id` came (true) or
  // `until` (false); fails when the read does.
  common::Result<bool> waitForProcessId(usb::ClaimedInterface& claimed, const usb::Endpoint& in,
                                        std::string_view id, PrinterReplies& replies,
                                        std::chrono::steady_clock::time_point until);
  // A fresh id for a process-ID question.
  std::string nextProcessId();

  const Peripheral record_;
  Device device_;
  const std::function<void()> tellGone_;
  std::atomic<bool> gone_{false};
  mutable std::mutex stateMu_;
  PrinterStatus printerStatus_;
  bool paperLow_ = false;
  // Under the device's lock, which every claim holds: whether the printer
  // answers the process-ID question (not asked yet: none), and the next id.
  static constexpr std::uint32_t kProcessIds = 10000;
  std::optional<bool> processId_;
  std::optional<std::uint32_t> nextJobId_;
};

// Whether a request on a queue of a peripheral of this record's kind reaches
// its device (Action would do something with it).
bool NeedsDevice(const Peripheral& record, const std::string& request);

// The registry of attached peripherals: registry key → driver, at most one
// per key. One lock; walks work on a snapshot, so that no call to the back
// end, the broker or USB is made under it. Every change counts up its
// version, which orders what is said of the peripherals: a status read from
// an older version never overtakes one from a newer.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Inserts under the record's key unless the key is taken; returns whether
  // it was inserted.
  bool Insert(std::shared_ptr<Driver> driver);
  // Removes and returns the driver under `key`, if any.
  std::shared_ptr<Driver> Remove(const std::string& key);
  std::shared_ptr<Driver> Find(const std::string& key) const;
  bool Contains(const std::string& key) const;
  // The drivers in key order, taken under the lock.
  std::vector<std::shared_ptr<Driver>> Snapshot() const;
  // The drivers with the version they are of.
  struct View {
    std::vector<std::shared_ptr<Driver>> drivers;
    std::uint64_t version = 0;
  };
  View Look() const;
  std::uint64_t Version() const;

  // Discovery's word that it has looked at the whole bus once: from then on,
  // a peripheral the registry does not hold is not attached.
  void MarkSurveyed() { surveyed_ = true; }
  bool Surveyed() const { return surveyed_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Driver>> entries_;
  std::uint64_t version_ = 0;
  std::atomic<bool> surveyed_{false};
};

// The process-wide registry, empty at start.
Registry& Peripherals();

// What a request on `record`'s queue gets: the Action of the device attached
// now under the record's key, so that one service of a queue serves a device
// plugged in again; "peripheral <vid:pid> not found" while none is, for a
// request that needs the device.
common::Result<std::string> ServeRequest(const Registry& registry, const Peripheral& record,
                                         const std::string& request);

// Room for this many waiting print jobs; a sender waits while it is full.
inline constexpr std::size_t kPrintQueueCapacity = 16;
// The process-wide print queue; its one reader is the print-queue worker.
PrintJobQueue& PrintQueue();

// Prints `job` on the registry's first receipt printer ("peripheral : not
// found" without one) and logs the success with `name`.
common::Status PrintMessageInQueue(const Registry& registry, const PrintJob& job,
                                   const std::string& name);

// The print-queue worker: prints each job of `queue` in turn with
// PrintMessageInQueue, naming the receipt printer `lineprint` gives at that
// moment, logs each failure as one line and tells the job's `done`, until
// `stop` is asked to stop (a job being printed is finished first).
void monitorPrintQueue(const std::function<Peripheral()>& lineprint, PrintJobQueue& queue,
                       const std::stop_token& stop);

}  // namespace peripheral
