/*
 * Emulates USB devices for tests by answering the usbfs ioctls that a program issues on umockdev's
 * device nodes. Plugging a model writes its udev and sysfs description and attaches an ioctl
 * handler, which passes requests to the device's State on umockdev's thread. A submitted URB waits
 * in one queue until the scripted device takes it, then in a second until the client reaps it. The
 * test's calls change or read the same State under its mutex, so a test can complete a transfer
 * the client is waiting for. The preload step has to come before the first Testbed is made.
 */
#include "support/usb_emulation.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>

#include "support/emulator.h"

namespace testing_support::usb {
namespace {

constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
// Set for the re-executed program, so that a preload library that still does
// not load is reported instead of re-executing for ever.
constexpr const char* kReexecMarker = "KAVLO_TEST_USB_PRELOADED";

// Aborts instead of throwing, because it is also reached on umockdev's thread, where no test could
// catch an exception.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "USB emulation: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The program at the other end of an ioctl ended while its argument was
// being read (a daemon killed, or ending, mid-transfer): there is no one to
// answer, and umockdev drops the client on its own.
struct ClientGone {};

// Fails on an argument that cannot be read, unless its program is gone.
[[noreturn]] void FailToRead(const std::string& what, const GError* error) {
  // GIO's error domain by its name: G_IO_ERROR would link GIO for one quark.
  if (error->domain == g_quark_try_string("g-io-error-quark") &&
      (error->code == G_IO_ERROR_CONNECTION_CLOSED || error->code == G_IO_ERROR_BROKEN_PIPE ||
       error->code == G_IO_ERROR_CLOSED)) {
    // Unwinds through State::Handle to OnHandleIoctl, which catches it and leaves the ioctl
    // without a reply.
    throw ClientGone{};
  }
  Fail(what + error->message);
}

// Looks at what is really mapped into the process rather than at LD_PRELOAD, which may name a
// library that the loader could not load.
bool PreloadLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libumockdev-preload") != std::string::npos) return true;
  }
  return false;
}

// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. The second test is
// nested because a preprocessor without __has_feature could not parse it on the same line as the
// defined() check.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// Pads to four digits, so 0x4b8 gives "04b8"; with the terminator that fills the five bytes of the
// buffer.
std::string Hex4(uint16_t v) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

// Low byte first, as USB descriptors have it: 0x04b8 becomes b8 04.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// DeviceDescriptor announces this index and StringDescriptor answers for it, so both must use the
// same value.
constexpr uint8_t kProductStringIndex = 2;

// The same bytes are served twice, in the sysfs descriptors attribute that Plug writes and on the
// control endpoint, so a client sees one device whichever way it looks.
std::string DeviceDescriptor(const DeviceModel& model) {
  std::string d;
  d.push_back(USB_DT_DEVICE_SIZE);
  d.push_back(USB_DT_DEVICE);
  Put16(d, 0x0200);  // USB 2.0
  d.push_back(static_cast<char>(model.deviceClass));
  d.push_back(0);                                           // subclass
  d.push_back(model.deviceClass == USB_CLASS_HUB ? 1 : 0);  // protocol: single TT hub
  d.push_back(64);                                          // control endpoint's packet size
  Put16(d, model.vendor);
  Put16(d, model.product);
  // Must agree with the 100 that ends the PRODUCT property in Plug.
  Put16(d, 0x0100);  // bcdDevice
  d.push_back(0);    // no manufacturer string
  d.push_back(static_cast<char>(model.product_name.empty() ? 0 : kProductStringIndex));
  d.push_back(0);  // no serial number string
  d.push_back(1);  // one configuration
  return d;
}

std::string InterfaceDescriptor(const DeviceModel& model, int number, int alternate,
                                std::size_t endpoints) {
  std::string d;
  d.push_back(USB_DT_INTERFACE_SIZE);
  d.push_back(USB_DT_INTERFACE);
  d.push_back(static_cast<char>(number));
  d.push_back(static_cast<char>(alternate));
  d.push_back(static_cast<char>(endpoints));
  d.push_back(static_cast<char>(model.interfaceClass));
  d.push_back(0);  // subclass
  d.push_back(0);  // protocol
  d.push_back(0);  // no string
  return d;
}

// Builds the interfaces and endpoints first, because the header carries the total length, itself
// included. One interface with one setting and two endpoints gives 9 + 9 + 2 * 7 = 32. Interface 0
// repeats its endpoints in each alternate setting; further interfaces have a single setting and no
// endpoints, which is also what USBDEVFS_SETINTERFACE accepts.
std::string ConfigurationDescriptor(const DeviceModel& model) {
  std::string body;
  for (int alt = 0; alt < model.alternateSettings; ++alt) {
    body += InterfaceDescriptor(model, 0, alt, model.endpoints.size());
    for (const Endpoint& e : model.endpoints) {
      body.push_back(USB_DT_ENDPOINT_SIZE);
      body.push_back(USB_DT_ENDPOINT);
      body.push_back(static_cast<char>(e.address));
      body.push_back(static_cast<char>(e.attributes));
      Put16(body, e.maxPacketSize);
      // Interrupt endpoints need a polling interval; the other types get 0.
      body.push_back((e.attributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_INT ? 10 : 0);
    }
  }
  for (int i = 1; i < model.interfaces; ++i) body += InterfaceDescriptor(model, i, 0, 0);
  std::string d;
  d.push_back(USB_DT_CONFIG_SIZE);
  d.push_back(USB_DT_CONFIG);
  Put16(d, static_cast<uint16_t>(USB_DT_CONFIG_SIZE + body.size()));
  d.push_back(static_cast<char>(model.interfaces));
  d.push_back(1);                        // bConfigurationValue
  d.push_back(0);                        // no string
  d.push_back(static_cast<char>(0x80));  // bus-powered
  // The field counts in steps of 2 mA.
  d.push_back(50);                       // 100 mA
  return d + body;
}

std::string StringDescriptor(const DeviceModel& model, uint8_t index) {
  // Room for the length and type bytes, filled in once the text's size is known.
  std::string d(2, '\0');
  if (index == 0) {
    Put16(d, 0x0409);  // English (US)
  } else if (index == kProductStringIndex && !model.product_name.empty()) {
    // Each byte becomes one UTF-16 unit, so the name should be plain ASCII: "Hub" gives 2 + 3 * 2
    // = 8 bytes. The length has to fit one byte, which leaves room for 126 characters.
    for (unsigned char c : model.product_name) Put16(d, c);
  } else {
    // An empty result means there is no such string, and AnswerControl turns it into a stall.
    return {};
  }
  d[0] = static_cast<char>(d.size());
  d[1] = USB_DT_STRING;
  return d;
}

std::string HexOf(const std::string& bytes) {
  std::string out;
  static const char digits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void GObjectUnref(gpointer p) {
  // Lets Urb pass its null buffer, which g_object_unref itself would complain about.
  if (p != nullptr) g_object_unref(p);
}

}  // namespace

// A submitted URB, kept until the client reaps it: its memory, resolved from
// the client, is written back to the client when the reap completes.
struct Urb {
  UMockdevIoctlClient* client;  // identity only: the open file it belongs to
  // Copying an Urb adds no reference. Moving one from pending to reapable hands ownership on, and
  // Drop must run once, for the copy that is left.
  UMockdevIoctlData* urb;       // owned reference
  UMockdevIoctlData* buffer;    // owned reference, null for an empty buffer
  // Where the URB lies in the client's own memory. USBDEVFS_DISCARDURB names a URB by this
  // address, not by that of the local copy in `urb`.
  gulong client_address;
  usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  uint8_t* bytes() const { return buffer != nullptr ? buffer->data : nullptr; }
  int length() const { return buffer != nullptr ? buffer->data_len : 0; }
  bool in() const { return (fields()->endpoint & USB_DIR_IN) != 0; }
};

// Shared by the test's EmulatedDevice and the closures of the two signal connections. The mutex
// guards what changes after Plug; the model, address, paths and handler are set there and then
// only read. The methods below take no lock themselves: the caller must hold the mutex.
struct EmulatedDevice::State {
  DeviceModel model;
  int address = 0;
  std::string syspath;
  std::string devnode;
  // The handler attached to the device node and its two signal connections,
  // whose closures hold the State (see Plug).
  UMockdevIoctlBase* handler = nullptr;
  gulong ioctl_connection = 0, vanish_connection = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable written_changed;
  std::string written;
  // One entry per recorded OUT transfer, where `written` runs them all together. Real-time queries
  // and process-ID questions appear in neither.
  std::vector<std::string> writes;
  // Packets for which no IN transfer was waiting. Submit and QueueIn pair the two up at once, so
  // queued packets and waiting IN transfers do not exist side by side.
  std::deque<std::string> in_replies;
  // While set, OUT transfers that would be taken stay in `pending`.
  bool hold_writes = false;
  int stalls_due = 0;
  std::deque<std::size_t> short_writes;  // lengths of the next OUT transfers
  PrinterStatus printer;
  // Replaces `printer` once the next recorded write is complete.
  std::optional<PrinterStatus> printer_after_write;
  int real_time_queries = 0;
  int process_id_questions = 0;
  bool withhold_ids = false;
  std::deque<std::string> withheld_ids;  // process-ID answers not given yet
  int port_status_requests = 0;
  std::set<uint8_t> halted;       // endpoints that stall until cleared
  std::set<uint8_t> unclearable;  // halted endpoints whose clear stalls too
  std::vector<EmulatedDevice::ClearedHalt> clears;
  int claims = 0;
  int releases = 0;
  // Once false, new requests get ENODEV, but reaping and discarding still work.
  bool plugged = true;
  std::deque<Urb> pending;   // submitted, waiting for the device
  std::deque<Urb> reapable;  // completed, waiting for the client's reap

  ~State() {
    for (auto* list : {&pending, &reapable}) {
      // The queues hold bare references, so URBs that no client reaped have to be released by
      // hand.
      for (Urb& u : *list) Drop(u);
    }
  }

  static void Drop(Urb& u) {
    GObjectUnref(u.buffer);
    GObjectUnref(u.urb);
  }

  // Moves a pending URB to the completed ones with this outcome.
  void Complete(std::deque<Urb>::iterator it, int status, int actual) {
    // Goes into the local copy of the URB; the client sees the outcome when it reaps.
    it->fields()->status = status;
    it->fields()->actual_length = actual;
    // Copied before the erase, which invalidates `it`. Callers must take what they need from the
    // URB before completing it and search `pending` afresh afterwards.
    reapable.push_back(*it);
    pending.erase(it);
  }

  // Completes a pending OUT URB as the device takes it: all of its data, or
  // the first bytes of it when a short write is scripted.
  void CompleteWrite(std::deque<Urb>::iterator it) {
    // Status questions come first so that they neither use up a scripted short write nor trigger
    // the status change scripted for after a write.
    if (AnswerRealTime(it) || AnswerProcessId(it)) return;
    std::size_t n = static_cast<std::size_t>(it->length());
    if (!short_writes.empty()) {
      // With 40 scripted, a 100-byte transfer is taken as 40 and reports 40. A scripted length
      // above the transfer's own changes nothing but is used up all the same.
      n = std::min(n, short_writes.front());
      short_writes.pop_front();
    }
    std::string bytes(reinterpret_cast<const char*>(it->bytes()), n);
    written += bytes;
    writes.push_back(std::move(bytes));
    written_changed.notify_all();
    Complete(it, 0, static_cast<int>(n));
    // Comes after the write is recorded and completed, so the printer fails, or recovers, just
    // behind this write and not in the middle of it.
    if (printer_after_write) {
      printer = *printer_after_write;
      printer_after_write.reset();
    }
  }

  // An OUT URB made only of DLE EOT n queries: taken whole, not recorded as
  // written, each query answered on the IN side. False for anything else.
  bool IsRealTimeQuery(const Urb& u) const {
    const int length = u.length();
    const uint8_t* b = u.bytes();
    // The bytes 10 04 01 10 04 04 are two queries, 1 and 4. The check for zero length also keeps
    // the loop away from the null pointer of an empty buffer, and the bounds on n limit the later
    // index into printer.realTime.
    if (!model.realTimeStatus || length == 0 || length % 3 != 0) return false;
    for (int i = 0; i < length; i += 3) {
      if (b[i] != 0x10 || b[i + 1] != 0x04 || b[i + 2] < 1 || b[i + 2] > 4) return false;
    }
    return true;
  }

  bool AnswerRealTime(std::deque<Urb>::iterator it) {
    if (!IsRealTimeQuery(*it)) return false;
    const int length = it->length();
    const uint8_t* b = it->bytes();
    // Starts at the first n, so the query numbers sit at 0, 3, 6 and so on. It is a copy because
    // completing the URB ends the use of `it` and `b`.
    std::vector<uint8_t> queries(b + 2, b + length);
    // Before the answers are queued: QueueIn may complete a waiting IN transfer, and the client
    // should reap the query ahead of its answer.
    Complete(it, 0, length);
    for (std::size_t i = 0; i < queries.size(); i += 3) {
      // A query without a scripted answer is counted too, but nothing is sent back for it.
      ++real_time_queries;
      if (const auto answer = printer.realTime[queries[i]])
        QueueIn(std::string(1, static_cast<char>(*answer)));
    }
    return true;
  }

  // A process-ID question: GS ( H fn 48 and an id of four bytes.
  bool IsProcessIdQuestion(const Urb& u) const {
    static constexpr uint8_t kHead[] = {0x1d, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30};
    // Seven header bytes and the four of the id make 11. The length is checked first, so the
    // comparison does not read past a shorter buffer.
    return model.realTimeStatus && u.length() == 11 &&
           std::memcmp(u.bytes(), kHead, sizeof kHead) == 0;
  }

  // Whether the printer's state stops it printing: paper out, cover open,
  // an error, as its answers say.
  bool Stopped() const {
    // An answer that is not scripted counts as no fault. For the paper-out value 0x32 of query 2,
    // bit(2, 5) is 0x32 >> 5 & 1 = 1, so the printer is stopped; the ready value 0x12 gives 0.
    const auto bit = [&](int n, int b) {
      return printer.realTime[n] && (*printer.realTime[n] >> b & 1);
    };
    return bit(2, 2) || bit(2, 5) || bit(2, 6) || bit(4, 5) || bit(4, 6) ||
           (printer.port && (*printer.port & 0x20) != 0);
  }

  bool AnswerProcessId(std::deque<Urb>::iterator it) {
    if (!IsProcessIdQuestion(*it)) return false;
    // Bytes 7 to 10 of the question, copied out before Complete invalidates `it`.
    std::string id(reinterpret_cast<const char*>(it->bytes()) + 7, 4);
    Complete(it, 0, 11);
    ++process_id_questions;
    // A model without process-ID support takes the question and counts it, but leaves it
    // unanswered.
    if (!model.processId) return true;
    // Even a question that can be answered at once goes through the queue, so answers leave in the
    // order of the questions.
    withheld_ids.push_back(std::move(id));
    ReleaseProcessIds();
    return true;
  }

  // Answers the withheld process-ID questions, when the printer can.
  void ReleaseProcessIds() {
    // The questions stay queued. The next question, SetPrinterStatus or WithholdProcessIds tries
    // again.
    if (withhold_ids || Stopped()) return;
    while (!withheld_ids.empty()) {
      // Two header bytes, the id and a closing NUL make 7 bytes. The NUL is built with a count
      // because a string made from the literal "\0" would be empty.
      QueueIn(std::string("\x37\x22", 2) + withheld_ids.front() + std::string(1, '\0'));
      withheld_ids.pop_front();
    }
  }

  // Queues an IN packet and answers a pending IN transfer with it.
  void QueueIn(std::string bytes) {
    in_replies.push_back(std::move(bytes));
    auto pending_in = std::find_if(pending.begin(), pending.end(), [](const Urb& u) {
      return u.in() && u.fields()->type != USBDEVFS_URB_TYPE_CONTROL;
    });
    // The endpoint number is not compared: the oldest waiting IN transfer gets the packet.
    if (pending_in != pending.end()) AnswerIn(pending_in);
  }

  // Answers one ioctl; called on umockdev's thread with the mutex held.
  void Handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto reply = [client](long result, int error) {
      umockdev_ioctl_client_complete(client, result, error);
    };
    // Returns a local copy of `size` bytes of the client's argument, with a reference that the
    // caller must release or hand on. It does not return on failure, so callers need no null
    // check.
    auto resolve = [arg](std::size_t size) -> UMockdevIoctlData* {
      GError* error = nullptr;
      UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
      if (data == nullptr) FailToRead("cannot read an ioctl argument: ", error);
      return data;
    };
    // Reaping and discarding come before the check for an unplugged device: the client must still
    // be able to collect the transfers that Unplug ended with -ENODEV, as
    // USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises.
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
      Reap(client, resolve, reply);
      return;
    }
    if (request == USBDEVFS_DISCARDURB) {
      // The argument is the URB's address itself rather than a pointer to something to read, so it
      // is not resolved.
      Discard(client, *reinterpret_cast<gulong*>(arg->data), reply);
      return;
    }
    if (!plugged) {
      reply(-1, ENODEV);
      return;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* data = resolve(sizeof(uint32_t));
        // One URB per transfer, whatever its size, as on a modern host
        // controller.
        *reinterpret_cast<uint32_t*>(data->data) =
            USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        g_object_unref(data);
        reply(0, 0);
        return;
      }
      case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData* data = resolve(sizeof(usbdevfs_disconnect_claim));
        unsigned interface = reinterpret_cast<usbdevfs_disconnect_claim*>(data->data)->interface;
        g_object_unref(data);
        // Treated as a plain claim: there is no kernel driver to disconnect, so the request's
        // flags and driver name play no part.
        Claim(interface, reply);
        return;
      }
      case USBDEVFS_CLAIMINTERFACE: {
        UMockdevIoctlData* data = resolve(sizeof(unsigned));
        unsigned interface = *reinterpret_cast<unsigned*>(data->data);
        g_object_unref(data);
        Claim(interface, reply);
        return;
      }
      case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* data = resolve(sizeof(unsigned));
        unsigned interface = *reinterpret_cast<unsigned*>(data->data);
        g_object_unref(data);
        // Checked against the model only, not against earlier claims, so `releases` counts each
        // accepted request.
        if (interface >= static_cast<unsigned>(model.interfaces)) {
          reply(-1, EINVAL);
          return;
        }
        ++releases;
        reply(0, 0);
        return;
      }
      case USBDEVFS_GETDRIVER:
        reply(-1, ENODATA);  // no kernel driver is bound to any interface
        return;
      case USBDEVFS_IOCTL: {
        UMockdevIoctlData* data = resolve(sizeof(usbdevfs_ioctl));
        int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
        g_object_unref(data);
        // Detaching a driver finds none, in line with USBDEVFS_GETDRIVER, while attaching one
        // simply succeeds.
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) {
          reply(-1, ENODATA);
        } else if (code == static_cast<int>(USBDEVFS_CONNECT)) {
          reply(0, 0);
        } else {
          reply(-1, ENOTTY);
        }
        return;
      }
      case USBDEVFS_SETINTERFACE: {
        UMockdevIoctlData* data = resolve(sizeof(usbdevfs_setinterface));
        auto* s = reinterpret_cast<usbdevfs_setinterface*>(data->data);
        // Interface 0 alone has alternate settings. With two of them, setting 1 is accepted on
        // interface 0 and refused with EINVAL on interface 1. The choice is not stored.
        bool known =
            s->interface < static_cast<unsigned>(model.interfaces) &&
            s->altsetting < static_cast<unsigned>(s->interface == 0 ? model.alternateSettings : 1);
        g_object_unref(data);
        reply(known ? 0 : -1, known ? 0 : EINVAL);
        return;
      }
      case USBDEVFS_SETCONFIGURATION: {
        UMockdevIoctlData* data = resolve(sizeof(int));
        int value = *reinterpret_cast<int*>(data->data);
        g_object_unref(data);
        // 1 is the one configuration in the descriptors; 0 and -1 ask for the unconfigured state.
        // Nothing is stored, and USB_REQ_GET_CONFIGURATION goes on answering 1.
        bool known = value == 1 || value == 0 || value == -1;
        reply(known ? 0 : -1, known ? 0 : EINVAL);
        return;
      }
      case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* data = resolve(sizeof(unsigned));
        const unsigned endpoint = *reinterpret_cast<unsigned*>(data->data);
        g_object_unref(data);
        // The range is checked before narrowing, since 0x101 would otherwise pass for endpoint
        // 0x01.
        if (endpoint > 0xff || !HasEndpoint(static_cast<uint8_t>(endpoint))) {
          reply(-1, ENOENT);  // as the kernel answers for an endpoint it does not know
          return;
        }
        const auto address = static_cast<uint8_t>(endpoint);
        if (unclearable.count(address) != 0) {
          reply(-1, EPIPE);  // the device stalled the clear request
          return;
        }
        halted.erase(address);
        // Stores the counts of claims and releases at this moment, so a test can tell whether the
        // halt was cleared while the interface was held. Clearing an endpoint that was not halted
        // is recorded as well.
        clears.push_back({address, claims, releases});
        reply(0, 0);
        return;
      }
      case USBDEVFS_RESET:
        // Succeeds without touching halts, scripts or waiting transfers.
        reply(0, 0);
        return;
      case USBDEVFS_SUBMITURB:
        Submit(client, resolve, reply);
        return;
      default:
        // Printed so that a request the emulation does not know shows up in the test's output
        // instead of as a puzzling client error.
        std::fprintf(stderr, "USB emulation: %s: unhandled ioctl 0x%lx\n", devnode.c_str(),
                     request);
        reply(-1, ENOTTY);
        return;
    }
  }

  template <typename Reply>
  void Claim(unsigned interface, Reply reply) {
    if (interface >= static_cast<unsigned>(model.interfaces)) {
      reply(-1, EINVAL);
      return;
    }
    // Counts accepted claims without tracking who holds the interface.
    ++claims;
    reply(0, 0);
  }

  bool HasEndpoint(uint8_t address) const {
    return std::any_of(model.endpoints.begin(), model.endpoints.end(),
                       [address](const Endpoint& e) { return e.address == address; });
  }

  template <typename Resolve, typename Reply>
  void Submit(UMockdevIoctlClient* client, Resolve resolve, Reply reply) {
    UMockdevIoctlData* urb = resolve(sizeof(usbdevfs_urb));
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb->data);
    UMockdevIoctlData* buffer = nullptr;
    // A transfer without data, such as a zero-length packet, keeps a null buffer, which
    // Urb::bytes() and length() allow for.
    if (fields->buffer_length > 0) {
      GError* error = nullptr;
      buffer = umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer),
                                           static_cast<gsize>(fields->buffer_length), &error);
      if (buffer == nullptr) {
        // No Urb owns this reference yet, and FailToRead does not return.
        g_object_unref(urb);
        FailToRead("cannot read a URB's buffer: ", error);
      }
    }
    Urb u{client, urb, buffer, urb->client_addr};
    const uint8_t endpoint = fields->endpoint;
    if (fields->type == USBDEVFS_URB_TYPE_CONTROL) {
      // Control transfers pass through `pending` as well, so that Complete can handle them.
      // AnswerControl completes them in every branch, so none is still waiting when Submit
      // returns.
      pending.push_back(u);
      AnswerControl(std::prev(pending.end()));
    } else if ((fields->type != USBDEVFS_URB_TYPE_BULK &&
                fields->type != USBDEVFS_URB_TYPE_INTERRUPT) ||
               !HasEndpoint(endpoint)) {
      // A refused URB is not queued and cannot be reaped, so its references go here and the ioctl
      // itself carries the error.
      Drop(u);
      reply(-1, fields->type == USBDEVFS_URB_TYPE_ISO ? EINVAL : ENOENT);
      return;
    } else {
      pending.push_back(u);
      // Checked before the scripts, so a transfer to a halted endpoint uses up neither a queued
      // packet nor a scripted stall.
      if (halted.count(endpoint) != 0) {
        Complete(std::prev(pending.end()), -EPIPE, 0);
      } else if (u.in()) {
        // With nothing queued the transfer stays pending, like a device with no data yet, until
        // QueueIn, a halt, a discard or an unplug ends it.
        if (!in_replies.empty()) AnswerIn(std::prev(pending.end()));
      } else if (stalls_due > 0 && !IsRealTimeQuery(pending.back()) &&
                 !IsProcessIdQuestion(pending.back())) {
        // Decided before hold_writes is looked at, so a scripted stall strikes even while writes
        // are held. Status questions do not use one up.
        --stalls_due;
        Complete(std::prev(pending.end()), -EPIPE, 0);
      } else if (!hold_writes) {
        CompleteWrite(std::prev(pending.end()));
      }
    }
    // The submission succeeds even when the transfer has already failed; the client learns of a
    // stall from the URB's status on reaping.
    reply(0, 0);
  }

  // Completes a pending IN URB with the first scripted reply.
  void AnswerIn(std::deque<Urb>::iterator it) {
    std::string bytes = std::move(in_replies.front());
    in_replies.pop_front();
    // A packet longer than the client's buffer is cut and the rest dropped: 10 bytes into a 4-byte
    // transfer deliver 4.
    std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(it->length()));
    // An empty transfer has a null buffer, which must not reach memcpy.
    if (n > 0) std::memcpy(it->bytes(), bytes.data(), n);
    Complete(it, 0, static_cast<int>(n));
  }

  // Answers standard requests on the control endpoint: descriptors and
  // status; other IN requests stall, OUT requests are accepted.
  void AnswerControl(std::deque<Urb>::iterator it) {
    // A control URB's buffer begins with the 8-byte setup packet, and the data stage follows it.
    if (it->length() < static_cast<int>(sizeof(usb_ctrlrequest))) {
      Complete(it, -EINVAL, 0);
      return;
    }
    usb_ctrlrequest setup;
    std::memcpy(&setup, it->bytes(), sizeof setup);
    if ((setup.bRequestType & USB_DIR_IN) == 0) {
      Complete(it, 0, 0);
      return;
    }
    std::string answer;
    bool known = true;
    constexpr uint8_t kClassInterfaceIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
    constexpr uint8_t kGetPortStatus = 1;
    if (setup.bRequestType == kClassInterfaceIn) {
      // The printer class's GET_PORT_STATUS to interface 0.
      known = setup.bRequest == kGetPortStatus && setup.wIndex == 0 && model.interfaceClass == 7 &&
              printer.port.has_value();
      // Counted even when the request is about to stall, so a test can see that the client asked.
      if (setup.bRequest == kGetPortStatus) ++port_status_requests;
      if (known) answer.assign(1, static_cast<char>(*printer.port));
    } else if (setup.bRequest == USB_REQ_GET_DESCRIPTOR) {
      // The high byte is the descriptor type and the low byte the index: 0x0302 asks for string 2,
      // the product name.
      const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
      const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xff);
      if (type == USB_DT_DEVICE) {
        answer = DeviceDescriptor(model);
      } else if (type == USB_DT_CONFIG && index == 0) {
        answer = ConfigurationDescriptor(model);
      } else if (type == USB_DT_STRING) {
        answer = StringDescriptor(model, index);
      }
      known = !answer.empty();
    } else if (setup.bRequest == USB_REQ_GET_STATUS) {
      // Zero means bus-powered without remote wakeup, matching the attributes in
      // ConfigurationDescriptor.
      answer.assign(2, '\0');
    } else if (setup.bRequest == USB_REQ_GET_CONFIGURATION) {
      answer.assign(1, '\1');
    } else {
      known = false;
    }
    if (!known) {
      Complete(it, -EPIPE, 0);
      return;
    }
    std::size_t room = static_cast<std::size_t>(it->length()) - sizeof setup;
    // Clients often read a configuration's first 9 bytes, learn the total length and ask again.
    // With wLength 9 and a 32-byte descriptor, n is 9. The answer goes behind the setup packet,
    // whose 8 bytes are not counted in the actual length.
    std::size_t n = std::min({answer.size(), room, static_cast<std::size_t>(setup.wLength)});
    std::memcpy(it->bytes() + sizeof setup, answer.data(), n);
    Complete(it, 0, static_cast<int>(n));
  }

  template <typename Resolve, typename Reply>
  void Reap(UMockdevIoctlClient* client, Resolve resolve, Reply reply) {
    // The first match is the client's earliest completed transfer. Another open file's URBs are
    // passed over.
    auto it = std::find_if(reapable.begin(), reapable.end(),
                           [client](const Urb& u) { return u.client == client; });
    if (it == reapable.end()) {
      // Both reap requests are answered at once. After an unplug, ENODEV comes only when the
      // client has collected all its completed transfers.
      reply(-1, plugged ? EAGAIN : ENODEV);
      return;
    }
    UMockdevIoctlData* slot = resolve(sizeof(void*));
    // The client's argument is a pointer to fill in; it receives the address of its own URB.
    if (!umockdev_ioctl_data_set_ptr(slot, 0, it->urb)) Fail("cannot hand a reaped URB back");
    reply(0, 0);
    g_object_unref(slot);
    // Has to follow the reply, which writes the URB and its data back to the client.
    Drop(*it);
    reapable.erase(it);
  }

  template <typename Reply>
  void Discard(UMockdevIoctlClient* client, gulong address, Reply reply) {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const Urb& u) {
      // The address alone is not enough, because two client processes may use the same one.
      return u.client == client && u.client_address == address;
    });
    if (it == pending.end()) {
      reply(-1, EINVAL);  // already completed, as the kernel answers
      return;
    }
    // Discarding only ends the transfer; the client still has to reap it and finds -ENOENT as its
    // status.
    Complete(it, -ENOENT, 0);
    reply(0, 0);
  }

  // The client closed the device: its URBs are gone with it.
  void ClientGone(UMockdevIoctlClient* client) {
    // Without this, entries would keep pointing at a client that no longer exists, and a later
    // client at the same address could reap them.
    for (auto* list : {&pending, &reapable}) {
      for (auto it = list->begin(); it != list->end();) {
        if (it->client == client) {
          Drop(*it);
          it = list->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

namespace {

using SharedState = std::shared_ptr<EmulatedDevice::State>;

gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto& state = *static_cast<SharedState*>(user);
  std::lock_guard lock(state->mutex);
  // The exception must not travel into GLib's C code that called this function.
  try {
    state->Handle(client);
  } catch (const ClientGone&) {
  }
  // Tells umockdev that the ioctl is dealt with, also when the client is gone.
  return TRUE;
}

void OnClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  auto& state = *static_cast<SharedState*>(user);
  std::lock_guard lock(state->mutex);
  state->ClientGone(client);
}

void ReleaseState(gpointer user, GClosure*) {
  // GLib calls this when it is finished with the closure. It drops one share of the State, which
  // itself goes with the last share.
  delete static_cast<SharedState*>(user);
}

// Connects `callback` with a closure that holds the State: a call already
// under way on umockdev's thread keeps it alive after the device is gone.
gulong ConnectHolding(UMockdevIoctlBase* handler, const char* signal, GCallback callback,
                      const SharedState& state) {
  // Each connection gets a heap copy of the shared pointer, freed by ReleaseState.
  return g_signal_connect_data(handler, signal, callback, new SharedState(state), ReleaseState,
                               GConnectFlags{});
}

}  // namespace

// A preload library can only come in when a program starts, so this sets the environment and runs
// the program again with the same arguments. The second run finds the library and returns. Call it
// first in main(), since whatever ran before it runs twice.
void EnsurePreloaded(int argc, char** argv) {
  if (PreloadLoaded()) {
    // Child processes inherit the environment, and one that calls this function itself must still
    // be able to start again.
    unsetenv(kReexecMarker);
    return;
  }
  if (std::getenv(kReexecMarker) != nullptr) {
    Fail(std::string("the preload library ") + kPreloadLibrary +
         " did not load (is umockdev installed? scripts/install-deps.sh)");
  }
  std::string preload = kPreloadLibrary;
  if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') {
    // Libraries already preloaded are kept, behind this one.
    preload += std::string(":") + old;
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);
  if (kAddressSanitizer) {
    // AddressSanitizer refuses to start when another library precedes its runtime, as the
    // preloaded one does. The option is appended to the user's own so that it wins over an earlier
    // setting.
    std::string options = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0') {
      options = std::string(old) + ":" + options;
    }
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  setenv(kReexecMarker, "1", 1);
  // The program's own path rather than /proc/self/exe, which would become
  // the process's name ("exe").
  std::error_code error;
  // The error_code overload does not throw; on failure `self` is empty and the /proc path is used
  // instead.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  std::vector<std::string> command =
      ProgramCommand(error ? "/proc/self/exe" : self,
                     std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  std::vector<char*> command_argv;
  // The pointers refer into `command`, which must stay unchanged until execv. The list ends in a
  // null pointer, as execv requires.
  for (auto& word : command) command_argv.push_back(word.data());
  command_argv.push_back(nullptr);
  ::execv(command_argv[0], command_argv.data());
  // Reached only when execv failed, since on success it does not return.
  Fail(std::string("cannot run the program again under ") + kPreloadLibrary + ": " +
       std::strerror(errno));
}

// None of the bits that State::Stopped tests is set in 0x18 or 0x12, so process-ID questions are
// answered. Query 3 gets no value here.
PrinterStatus ReadyPrinter() {
  PrinterStatus s;
  s.port = 0x18;
  s.realTime[1] = s.realTime[2] = s.realTime[4] = 0x12;
  return s;
}

// Sets the bits that State::Stopped looks for: 0x38 is the ready 0x18 plus 0x20, 0x32 adds bit 5
// to 0x12, and 0x72 adds bits 5 and 6. Process-ID questions are therefore held back.
PrinterStatus PaperOutPrinter() {
  PrinterStatus s = ReadyPrinter();
  s.port = 0x38;
  s.realTime[2] = 0x32;
  s.realTime[4] = 0x72;
  return s;
}

DeviceModel ReceiptPrinter() {
  DeviceModel s;
  s.vendor = 0x04b8;
  s.product = 0x0202;
  // USB's printer class, which AnswerControl requires before it answers GET_PORT_STATUS.
  s.interfaceClass = 7;
  // The top bit of an address gives the direction: 0x01 takes data from the host, 0x81 sends it.
  s.endpoints = {{0x01}, {0x81}};
  s.product_name = "Receipt printer";
  s.realTimeStatus = true;
  s.processId = true;
  s.printer = ReadyPrinter();
  return s;
}

DeviceModel CashDrawer() {
  DeviceModel s;
  s.vendor = 0x1a86;
  s.product = 0x7584;
  s.endpoints = {{0x01}, {0x81}};
  s.product_name = "Cash drawer";
  return s;
}

DeviceModel InOnlyDevice(uint16_t vendor, uint16_t product) {
  DeviceModel s;
  s.vendor = vendor;
  s.product = product;
  // Without an OUT endpoint, a write to 0x01 is refused on submission with ENOENT.
  s.endpoints = {{0x81}};
  return s;
}

DeviceModel UnlistedDevice() {
  DeviceModel s;
  s.vendor = 0x046d;
  s.product = 0xc31c;
  s.interfaceClass = USB_CLASS_HID;
  s.endpoints = {{0x81, USB_ENDPOINT_XFER_INT, 8}};
  s.product_name = "Keyboard";
  return s;
}

DeviceModel Hub() {
  DeviceModel s;
  s.vendor = 0x1d6b;
  s.product = 0x0002;
  // Also makes DeviceDescriptor report protocol 1.
  s.deviceClass = USB_CLASS_HUB;
  s.interfaceClass = USB_CLASS_HUB;
  s.endpoints = {{0x81, USB_ENDPOINT_XFER_INT, 4}};
  s.product_name = "Hub";
  return s;
}

EmulatedDevice::EmulatedDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

EmulatedDevice::~EmulatedDevice() {
  // Disconnecting both signals keeps later ioctls from reaching the State; a call already running
  // still holds its share. The last line returns the reference that Plug took when it made the
  // handler.
  g_signal_handler_disconnect(state_->handler, state_->ioctl_connection);
  g_signal_handler_disconnect(state_->handler, state_->vanish_connection);
  g_object_unref(state_->handler);
}

std::string EmulatedDevice::Written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

std::vector<std::string> EmulatedDevice::Writes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

bool EmulatedDevice::WaitForWritten(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // `n` is the total since the device was plugged in, not what is new since the call. The wait
  // releases the mutex, which umockdev's thread needs to record a write, and gives false on
  // timeout.
  return state_->written_changed.wait_for(lock, timeout,
                                          [&] { return state_->written.size() >= n; });
}

void EmulatedDevice::QueueInPacket(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->QueueIn(std::move(bytes));
}

void EmulatedDevice::SetPrinterStatus(const PrinterStatus& status) {
  std::lock_guard lock(state_->mutex);
  state_->printer = status;
  // A status set directly cancels a change still scripted for after a write.
  state_->printer_after_write.reset();
  // If the new status no longer stops the printer, the process-ID questions held so far are
  // answered now.
  state_->ReleaseProcessIds();
}

void EmulatedDevice::WithholdProcessIds(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->withhold_ids = hold;
  state_->ReleaseProcessIds();
}

int EmulatedDevice::ProcessIdQuestions() const {
  std::lock_guard lock(state_->mutex);
  return state_->process_id_questions;
}

void EmulatedDevice::SetPrinterStatusAfterNextWrite(const PrinterStatus& status) {
  std::lock_guard lock(state_->mutex);
  state_->printer_after_write = status;
}

int EmulatedDevice::RealTimeQueries() const {
  std::lock_guard lock(state_->mutex);
  return state_->real_time_queries;
}

int EmulatedDevice::PortStatusRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->port_status_requests;
}

void EmulatedDevice::HoldWrites(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_writes = hold;
  if (hold) return;
  // Takes the held writes oldest first. Each round completes one and searches again, because
  // completing invalidates the iterators.
  for (;;) {
    auto held = std::find_if(state_->pending.begin(), state_->pending.end(),
                             [](const Urb& u) { return !u.in(); });
    if (held == state_->pending.end()) return;
    state_->CompleteWrite(held);
  }
}

void EmulatedDevice::StallNext() {
  std::lock_guard lock(state_->mutex);
  // Calls add up: three of them stall the next three ordinary writes. Writes already held are not
  // affected.
  ++state_->stalls_due;
}

void EmulatedDevice::Halt(uint8_t endpoint, bool clearable) {
  std::lock_guard lock(state_->mutex);
  if (!state_->HasEndpoint(endpoint)) Fail(VidPid() + " has no endpoint to halt");
  state_->halted.insert(endpoint);
  // Nothing removes an endpoint from this set, so it cannot be cleared for the rest of the
  // device's life.
  if (!clearable) state_->unclearable.insert(endpoint);
  // Transfers already waiting on the endpoint fail now; Submit fails the later ones.
  for (;;) {
    auto stalled = std::find_if(state_->pending.begin(), state_->pending.end(), [&](const Urb& u) {
      return u.fields()->endpoint == endpoint && u.fields()->type != USBDEVFS_URB_TYPE_CONTROL;
    });
    if (stalled == state_->pending.end()) return;
    state_->Complete(stalled, -EPIPE, 0);
  }
}

void EmulatedDevice::ShortenNextWrite(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  // Calls queue up, one length per write. A length of 0 records an empty write.
  state_->short_writes.push_back(bytes);
}

std::vector<EmulatedDevice::ClearedHalt> EmulatedDevice::ClearHalts() const {
  std::lock_guard lock(state_->mutex);
  return state_->clears;
}

int EmulatedDevice::Claims() const {
  std::lock_guard lock(state_->mutex);
  return state_->claims;
}

int EmulatedDevice::Releases() const {
  std::lock_guard lock(state_->mutex);
  return state_->releases;
}

int EmulatedDevice::OpenTransfers() const {
  std::lock_guard lock(state_->mutex);
  // Completed transfers count until they are reaped, so 0 means that the client has nothing left
  // to collect.
  return static_cast<int>(state_->pending.size() + state_->reapable.size());
}

std::string EmulatedDevice::VidPid() const {
  return Hex4(state_->model.vendor) + ":" + Hex4(state_->model.product);
}

int EmulatedDevice::Address() const {
  return state_->address;
}

bool EmulatedDevice::Plugged() const {
  std::lock_guard lock(state_->mutex);
  return state_->plugged;
}

struct Testbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  // Unplugged devices stay here until the testbed goes, so references returned by Plug remain
  // valid. The pointers keep them in place when the vector grows.
  std::vector<std::unique_ptr<EmulatedDevice>> devices;
  int next_address = 2;  // 1 is the root hub's
  int next_port = 1;
  std::set<std::string> attached;  // device nodes with an ioctl handler

  // The next free address after the last one given, going round 2..127 as
  // a host controller does: an address comes back only after every other
  // one was used since, so a long run of replugs never runs out.
  int TakeAddress() {
    // The range 2 to 127 holds 126 addresses, so each is tried once before giving up.
    for (int tries = 0; tries < 126; ++tries) {
      const int address = next_address;
      next_address = next_address >= 127 ? 2 : next_address + 1;
      const bool taken = std::any_of(devices.begin(), devices.end(), [&](const auto& d) {
        return d->Address() == address && d->Plugged();
      });
      if (!taken) return address;
    }
    Fail("no free address left on bus 1");
  }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
  if (!PreloadLoaded()) {
    Fail(std::string("the testbed needs ") + kPreloadLibrary +
         " preloaded: call testing_support::usb::EnsurePreloaded(argc, argv) first in main()");
  }
  impl_->testbed = umockdev_testbed_new();
  if (impl_->testbed == nullptr) Fail("cannot create the umockdev testbed");
}

Testbed::~Testbed() {
  // The testbed goes first. The handlers outlive it through the references their devices hold, so
  // disconnecting their signals afterwards is still valid.
  g_object_unref(impl_->testbed);
  impl_->devices.clear();
}

EmulatedDevice& Testbed::Plug(const DeviceModel& model) {
  auto state = std::make_shared<EmulatedDevice::State>();
  state->model = model;
  state->printer = model.printer;
  state->address = impl_->TakeAddress();
  // Unlike addresses, ports are not reused: plugging a model in again gives it a new sysfs path,
  // 1-2 after 1-1.
  const int port = impl_->next_port++;
  char devname[32];
  std::snprintf(devname, sizeof devname, "/dev/bus/usb/001/%03d", state->address);
  state->devnode = devname;
  // An address used before: its node still has the unplugged device's
  // handler, which gives way to the new one.
  if (impl_->attached.erase(state->devnode) != 0) {
    GError* error = nullptr;
    if (!umockdev_testbed_detach_ioctl(impl_->testbed, state->devnode.c_str(), &error)) {
      Fail("cannot detach the old ioctl handler of " + state->devnode + ": " + error->message);
    }
  }
  state->syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
  const std::string descriptors = DeviceDescriptor(model) + ConfigurationDescriptor(model);
  // Linux gives each bus 128 minor numbers, counted from address 1, so address 2 on bus 1 has
  // minor 1.
  const int minor = state->address - 1;  // bus 1
  // umockdev's text format: P is the path without "/sys", N the node without "/dev/", E a udev
  // property, A a sysfs attribute and H one given in hex. The doubled backslash puts a written-out
  // \n into the attribute's value, while the plain one ends the record's line.
  std::string text =
      "P: " + state->syspath.substr(4) + "\n" + "N: " + state->devnode.substr(5) + "\n" +
      "E: DEVNAME=" + state->devnode + "\n" + "E: DEVTYPE=usb_device\n" + "E: DRIVER=usb\n" +
      "E: SUBSYSTEM=usb\n" + "E: MAJOR=189\n" + "E: MINOR=" + std::to_string(minor) + "\n" +
      "E: BUSNUM=001\n" + "E: DEVNUM=" + state->devnode.substr(state->devnode.size() - 3) + "\n" +
      "E: PRODUCT=" +
      [&] {
        char buf[32];
        // Hex without leading zeros, as the kernel writes it: 0x04b8 and 0x0202 give
        // "4b8/202/100".
        std::snprintf(buf, sizeof buf, "%x/%x/100", model.vendor, model.product);
        return std::string(buf);
      }() +
      "\n" + "E: TYPE=" + std::to_string(model.deviceClass) + "/0/0\n" + "A: busnum=1\\n\n" +
      "A: devnum=" + std::to_string(state->address) + "\\n\n" + "A: speed=480\\n\n" +
      "A: bConfigurationValue=1\\n\n" + "A: dev=189:" + std::to_string(minor) + "\n" +
      "A: idVendor=" + Hex4(model.vendor) + "\\n\n" + "A: idProduct=" + Hex4(model.product) +
      "\\n\n" + "A: bDeviceClass=" + Hex4(model.deviceClass).substr(2) + "\\n\n" +
      (model.product_name.empty() ? "" : "A: product=" + model.product_name + "\\n\n") +
      "H: descriptors=" + HexOf(descriptors) + "\n";
  state->handler = umockdev_ioctl_base_new();
  state->ioctl_connection =
      ConnectHolding(state->handler, "handle-ioctl", G_CALLBACK(OnHandleIoctl), state);
  state->vanish_connection =
      ConnectHolding(state->handler, "client-vanished", G_CALLBACK(OnClientVanished), state);
  GError* error = nullptr;
  // Attached before the device is added, so that its ioctls are handled from the moment a client
  // can find it.
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, state->devnode.c_str(), state->handler,
                                     &error)) {
    Fail("cannot attach the ioctl handler of " + state->devnode + ": " + error->message);
  }
  impl_->attached.insert(state->devnode);
  if (!umockdev_testbed_add_from_string(impl_->testbed, text.c_str(), &error)) {
    Fail("cannot add the device " + state->devnode + ": " + error->message);
  }
  impl_->devices.push_back(std::unique_ptr<EmulatedDevice>(new EmulatedDevice(std::move(state))));
  return *impl_->devices.back();
}

void Testbed::Unplug(EmulatedDevice& device) {
  EmulatedDevice::State& s = *device.state_;
  {
    // The lock covers this block only: a client that reacts to the removal event issues ioctls,
    // and their handler needs the mutex.
    std::lock_guard lock(s.mutex);
    if (!s.plugged) return;
    // Waiting transfers end with -ENODEV but stay reapable. The ioctl handler remains attached for
    // that, until Plug gives the address to another device.
    s.plugged = false;
    while (!s.pending.empty()) s.Complete(s.pending.begin(), -ENODEV, 0);
  }
  umockdev_testbed_uevent(impl_->testbed, s.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, s.syspath.c_str());
}

void Testbed::SetOpenable(EmulatedDevice& device, bool openable) {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  // The testbed's own directory is outside /dev and /sys, so the preload
  // library leaves these paths alone.
  const std::filesystem::path node = std::string(root) + device.state_->devnode;
  g_free(root);
  std::error_code error;
  // An unopenable node is a directory in place of the file, since opening a directory for writing
  // fails. The file system thus holds the current setting, and no flag is needed.
  const bool unopenable = std::filesystem::is_directory(node, error);
  if (openable == !unopenable) return;
  // Removes either form, the file or the empty directory, and also gives false when there is
  // nothing to remove.
  if (!std::filesystem::remove(node, error)) {
    Fail("cannot remove " + node.string() + ": " + error.message());
  }
  if (openable) {
    // The node as the testbed made it: an empty file.
    std::ofstream file(node);
    if (!file) Fail("cannot restore " + node.string());
  } else if (!std::filesystem::create_directory(node, error)) {
    Fail("cannot put a directory in place of " + node.string() + ": " + error.message());
  }
}

std::map<std::string, std::string> Testbed::ChildEnvironment() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  // UMOCKDEV_DIR leads the child's preload library to this testbed's files.
  std::map<std::string, std::string> env{{"UMOCKDEV_DIR", root}};
  g_free(root);
  const char* preload = std::getenv("LD_PRELOAD");
  // Passes on the whole list that this process runs with, including libraries that were preloaded
  // before EnsurePreloaded added its own.
  env["LD_PRELOAD"] = preload != nullptr ? preload : kPreloadLibrary;
  return env;
}

}  // namespace testing_support::usb
