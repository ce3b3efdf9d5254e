// An attached USB peripheral: its record, the names derived from it, its
// short form, the box's own ESC/POS receipts, its registration with the back
// end, and the process-wide registry and print queue.
//
// Ownership and threads. A record is made by discovery and shared
// (std::shared_ptr) by the registry and the workers that walk it; the event
// that announces it carries a copy taken at that moment. Discovery alone
// changes a shared record, and only `Event` and `Status` when the device goes
// away (MarkRemoved); those two are guarded by the record's own lock, which
// readers take through Snapshot() and toCompactPeripheral(). Every other
// field is fixed once the record is published. The device handle belongs to the record: discovery
// opens it before publishing and closes it on removal, under the handle's own lock, so that it is
// never closed under a transfer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apispec_v2/client.h"
#include "apispec_v2/schemas.h"
#include "common/blocking_queue.h"
#include "common/result.h"
#include "kavlo/config.h"
#include "peripheral/status_update.h"
#include "peripheral/usb.h"

namespace rabbitmq {
class Connection;
}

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

struct Peripheral {
  std::string Event;
  std::string KavloUid;
  std::string PeripheralUid;
  std::string VendorId;   // four lower-case hexadecimal digits ("%04x")
  std::string ProductId;  // the same form
  KavloPeripheralTypeENUM Type;
  std::optional<KavloPeripheralStatusENUM> Status;
  std::string Name;
  std::shared_ptr<peripheral::Device> Device;
  bool Supported = false;

  Peripheral() = default;
  // Copies take the source's lock, so a copy of a shared record is whole.
  Peripheral(const Peripheral& other);
  Peripheral& operator=(const Peripheral& other);

  // The registry key, "%s:%s" of vendor and product id (04b8:0202).
  std::string GetVidPid() const;
  // "%s-%s-%s" of kavlo uid, vendor id and product id (k7-04b8-0202).
  std::string Uid() const;
  // The name of the peripheral's broker queue: the same text as Uid().
  std::string MessageQueueName() const;
  // The registration entry kept in the configuration: "%s%s" of vendor and
  // product id (04b80202).
  std::string RegistrationEntry() const;

  // Whether the registry holds an entry under GetVidPid().
  bool IsConnected() const;
  // Exact, case-sensitive comparisons of Type.
  bool isCashDrawer() const;
  bool isPrinter() const;

  CompactPeripheral toCompactPeripheral() const;
  // The record's state for the back end, taken under its lock.
  StatusUpdate ToStatusUpdate() const;
  // Logs the compact record as
  // "{Event:add PeripheralUid:k7-04b8-0202 Type:RECEIPT_PRINTER Name:Front printer
  // Supported:true}".
  void PrintInfo() const;

  // The USB exchange. Each of these claims interface 0 of the device that
  // the registry holds under GetVidPid() ("peripheral %s not found" without
  // one), moves its bytes in one transfer on the first endpoint of the
  // wanted direction and releases the interface; errors come back with an
  // empty result text.
  //
  // Interface 0 claimed for one exchange; releasing it ends the exchange.
  common::Result<usb::ClaimedInterface> getUSBInterface() const;
  // What a request on the peripheral's queue does, by the record's type:
  // a cash drawer opens on "open" and reports its state on "status" (exact
  // texts) and does nothing on anything else; a printer prints the body;
  // any other type does nothing. Nothing done: an empty text and no error.
  common::Result<std::string> Action(const std::string& request) const;
  // Writes the drawer's open command (5E 48 48); "OK".
  common::Result<std::string> CashDrawerOpen() const;
  // Reads the packet the drawer has ready: "open" (first byte 0x80) or
  // "closed" (0x00); any other first byte is an error.
  common::Result<std::string> CashDrawerStatus() const;
  // Writes `body` to this record's printer as it is; "OK".
  common::Result<std::string> Print(const std::string& body) const;
  // Prints a job of the print queue on the registry's receipt printer, and
  // logs the success with this record's Name.
  common::Status PrintMessageInQueue(const PrintJob& job) const;

  // A copy of the whole record taken under its lock.
  Peripheral Snapshot() const;
  // Discovery's change when the device has gone: Event "remove", Status
  // "UNAVAILABLE".
  void MarkRemoved();

  // ESC/POS pieces; they use nothing of the record. Each is built from its
  // hexadecimal text; a text that does not decode gives no bytes.
  std::string initPrint() const;                    // ESC @
  std::string feed(int n) const;                    // ESC d n, print and feed n lines (0-9)
  std::string setFontSize(int n) const;             // GS ! 0x20 (2), 0x30 (3), else 0x10
  std::string cutPaper() const;                     // LF, ESC i
  std::string println(const std::string& s) const;  // s, then feed(1)

  // Builds the activation-code receipt for `code` and puts it on `queue` as
  // one job, waiting while the queue is full; `done` learns whether it was
  // printed. The record is not used.
  void PrintTemplateActivationCode(const std::string& code, PrintJobQueue& queue,
                                   std::function<void(bool printed)> done = {}) const;
  // Builds the notice that this device is not supported and puts it on
  // `queue` as one job, waiting while the queue is full.
  void PrintTemplateUnsupportedPeripheral(PrintJobQueue& queue) const;

  // Creates the peripheral in the back end (POST /kavlos/{KavloId}/peripherals
  // with a client made by NewAPIClient from the configuration's CoreApiUrl
  // and Token): identifier and peripheral uid MessageQueueName(), status
  // "AVAILABLE", the record's name and type. Any answer whose body decodes as
  // JSON counts as created, whatever its status. Fails with the transport or
  // decoding error. Logs nothing.
  common::Result<apispec_v2::KavloPeripheralResponseSchema> RegisterDevice(
      const kavlo::Config& config) const;
  // SendStatusUpdate of the record's state.
  common::Status Save(std::shared_ptr<const apispec_v2::Client> apiClient) const;
  // Whether the peripheral's queue exists on the broker and has a consumer;
  // false when no channel can be opened.
  bool IsConnectedToMessageQueue(rabbitmq::Connection& connection) const;
  // Appends the registration entry to the configuration store's newest
  // record, unless it lists the entry already, and writes it.
  // Through the store, so that two workers registering at the same time
  // lose nothing. Returns the store's error; does not reload.
  common::Status AddPeripheralToConfig() const;
  // Whether the configuration lists the registration entry exactly.
  bool IsRegistered(const kavlo::Config& config) const;

 private:
  mutable std::mutex mu_;  // guards Event and Status of a shared record
};

// The registry of attached peripherals: registry key → shared record, at
// most one record per key. One lock; walks work on a snapshot, so that no
// call to the back end, the broker or USB is made under it.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Inserts under `p->GetVidPid()` unless the key is taken; returns whether
  // it was inserted.
  bool Insert(std::shared_ptr<Peripheral> p);
  // Removes and returns the record under `key`, if any.
  std::shared_ptr<Peripheral> Remove(const std::string& key);
  std::shared_ptr<Peripheral> Find(const std::string& key) const;
  bool Contains(const std::string& key) const;
  // The records in key order, taken under the lock.
  std::vector<std::shared_ptr<Peripheral>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Peripheral>> entries_;
};

// The process-wide registry, empty at start.
Registry& Peripherals();

// Room for this many waiting print jobs; a sender waits while it is full.
inline constexpr std::size_t kPrintQueueCapacity = 16;
// The process-wide print queue; its one reader is the print-queue worker.
PrintJobQueue& PrintQueue();

// The print-queue worker: prints each job of `queue` in turn with
// PrintMessageInQueue on the record `lineprint` gives at that moment, logs
// each failure as one line and tells the job's `done`, until `stop` is asked
// to stop (a job being printed is finished first).
void monitorPrintQueue(const std::function<Peripheral()>& lineprint, PrintJobQueue& queue,
                       const std::stop_token& stop);

// A bare REST client of the back end whose every request carries
// "Authorization: Bearer <token>".
common::Result<std::shared_ptr<apispec_v2::Client>> NewAPIClient(const std::string& baseUrl,
                                                                 const std::string& token);

}  // namespace peripheral
