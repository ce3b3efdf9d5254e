// The USB exchange, printing and the cash drawer, against emulated devices:
// the real libusb code claims, transfers and releases.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "common/shared_value.h"
#include "common/thread_name.h"
#include "peripheral/peripheral.h"
#include "peripheral/usb.h"
#include "support/log_capture.h"
#include "support/usb_emulation.h"

namespace {

using namespace std::chrono_literals;
using peripheral::Driver;
using peripheral::Peripheral;
using testing_support::LogCapture;
namespace emu = testing_support::usb;
namespace usb = peripheral::usb;

constexpr std::uint16_t kBarcodeVendor = 0x0a5f, kBarcodeProduct = 0x00d3;
constexpr std::uint16_t kInOnlyVendor = 0x0dd4, kInOnlyProduct = 0x0195;

class UsbExchangeTest : public ::testing::Test {
 protected:
  // The testbed exists before the context is made, and the context is freed
  // (after every handle is closed) before the testbed goes.
  void TearDown() override {
    for (const auto& p : attached_) {
      peripheral::Peripherals().Remove(p->Record().GetVidPid());
      p->Close();
    }
    attached_.clear();
    ctx_.reset();
  }

  usb::Context& ctx() {
    if (!ctx_) {
      auto made = usb::Context::Create();
      EXPECT_TRUE(made) << made.error().text();
      ctx_ = std::move(*made);
    }
    return *ctx_;
  }

  // Opens the emulated device as discovery would and puts a driver for it
  // into the registry.
  std::shared_ptr<Driver> Attach(const emu::EmulatedDevice& device, const std::string& type,
                                 const std::string& name) {
    const auto vp = device.VidPid();
    const auto vendor = static_cast<std::uint16_t>(std::stoul(vp.substr(0, 4), nullptr, 16));
    const auto product = static_cast<std::uint16_t>(std::stoul(vp.substr(5, 4), nullptr, 16));
    auto found = ctx().Enumerate([&](const usb::DeviceDescriptor& d) {
      return d.idVendor == vendor && d.idProduct == product;
    });
    EXPECT_FALSE(found.devices.empty()) << vp;
    auto handle = std::move(found.devices.at(0).handle);
    Peripheral record;
    record.KavloUid = "k7";
    record.VendorId = vp.substr(0, 4);
    record.ProductId = vp.substr(5, 4);
    record.Type = type;
    record.Name = name;
    record.Supported = true;
    auto p = std::make_shared<Driver>(std::move(record), std::move(handle));
    EXPECT_TRUE(peripheral::Peripherals().Insert(p));
    attached_.push_back(p);
    return p;
  }

  // What discovery does when the device has gone.
  void Detach(const std::shared_ptr<Driver>& p) {
    peripheral::Peripherals().Remove(p->Record().GetVidPid());
    p->Close();
  }

  emu::Testbed bed_;
  LogCapture log_;
  std::unique_ptr<usb::Context> ctx_;
  std::vector<std::shared_ptr<Driver>> attached_;
};

TEST_F(UsbExchangeTest, DrawerOpensWithItsCommandAndReportsItsState) {
  auto& drawer = bed_.Plug(emu::CashDrawer());
  auto p = Attach(drawer, "CASH_DRAWER", "Till drawer");

  auto opened = p->Action("open");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "OK");
  EXPECT_EQ(drawer.Written(), "\x5e\x48\x48");
  EXPECT_EQ(LogCapture::Count("[Till drawer][cashdrawer-open] writen 3 bytes\n"), 1);

  struct Case {
    std::string packet;
    std::string state;  // empty: the error below
    std::string error;
  };
  const Case cases[] = {
      {std::string("\x80\x00", 2), "open", ""},
      {std::string("\x00\x00", 2), "closed", ""},
      {std::string("\x01", 1), "", "unknown status"},
      {std::string(), "", "[cashdrawer status] could not read status from 1a86:7584"},
  };
  for (const auto& c : cases) {
    drawer.QueueInPacket(c.packet);
    auto status = p->Action("status");
    if (c.state.empty()) {
      ASSERT_FALSE(status) << *status;
      EXPECT_EQ(status.error().text(), c.error);
    } else {
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(*status, c.state);
    }
  }
  EXPECT_EQ(LogCapture::Count("[Till drawer][cashdrawer-status] read 2 bytes\n"), 2);
  EXPECT_EQ(LogCapture::Count("[Till drawer][cashdrawer-status] read 1 bytes\n"), 1);
  // Nothing is written to ask for the state, and every exchange let go of
  // the interface.
  EXPECT_EQ(drawer.Written(), "\x5e\x48\x48");
  EXPECT_EQ(drawer.Claims(), 5);
  EXPECT_EQ(drawer.Releases(), 5);
}

TEST_F(UsbExchangeTest, RequestsAreDispatchedByTypeAndExactText) {
  auto& drawer = bed_.Plug(emu::CashDrawer());
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto d = Attach(drawer, "CASH_DRAWER", "Drawer");
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");

  for (const std::string request : {"Open", "OPEN", "open ", "open\n", "Status", "", "print"}) {
    auto answer = d->Action(request);
    ASSERT_TRUE(answer) << request << ": " << answer.error().text();
    EXPECT_EQ(*answer, "") << request;
  }
  EXPECT_EQ(drawer.Claims(), 0) << "the drawer was touched";

  auto printed = r->Action("status");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(*printed, "OK");
  EXPECT_EQ(printer.Written(), "status");

  // A record of a type the box does not know touches nothing.
  Peripheral odd = r->Record();
  odd.Type = "receipt_printer";
  auto answer = peripheral::ServeRequest(peripheral::Peripherals(), odd, "hello");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(printer.Written(), "status");
}

TEST_F(UsbExchangeTest, PrintWritesTheBodyAsOneTransfer) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto p = Attach(printer, "RECEIPT_PRINTER", "Front");

  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 11));
  auto printed = p->Print(body);
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(*printed, "OK");
  ASSERT_EQ(printer.Writes().size(), 1u);
  EXPECT_TRUE(printer.Writes()[0] == body);
  EXPECT_EQ(LogCapture::Count("[Front][print] writen 1048576 bytes\n"), 1);

  auto empty = p->Print("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "could not write data to ep #1 OUT (address 0x01) bulk [64 bytes]");
  EXPECT_EQ(printer.Claims(), printer.Releases());
}

TEST_F(UsbExchangeTest, FailuresNameWhatIsMissing) {
  auto& inOnly = bed_.Plug(emu::InOnlyDevice(kInOnlyVendor, kInOnlyProduct));
  auto& drawerNoIn = bed_.Plug(emu::InOnlyDevice(0x1a86, 0x7584));
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto i = Attach(inOnly, "REGULAR_PRINTER", "Reader");
  auto d = Attach(drawerNoIn, "CASH_DRAWER", "Drawer");
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");

  auto printed = i->Print("abc");
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().text(), "No OUT endpoint found");
  EXPECT_EQ(inOnly.Claims(), 1);
  EXPECT_EQ(inOnly.Releases(), 1);
  auto opened = d->CashDrawerOpen();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "No OUT endpoint found");

  // A printer that stalls the write: the USB layer's error, the interface let go.
  printer.StallNext();
  auto stalled = r->Print("abc");
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().text().find("LIBUSB_TRANSFER_STALL"), std::string::npos)
      << stalled.error().text();
  EXPECT_EQ(printer.Claims(), 1);
  EXPECT_EQ(printer.Releases(), 1);

  // Gone from the registry: the request does not touch USB.
  Detach(r);
  auto gone = peripheral::ServeRequest(peripheral::Peripherals(), r->Record(), "abc");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "peripheral 04b8:0202 not found");
  EXPECT_EQ(printer.Claims(), 1);
}

// A device halts an endpoint on an error, and it stays halted until the host
// clears it: the job fails, the halt is cleared while the job's claim is
// held, and the next job on the device works.
TEST_F(UsbExchangeTest, AHaltedEndpointFailsItsJobAndIsClearedForTheNext) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto& drawer = bed_.Plug(emu::CashDrawer());
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
  auto d = Attach(drawer, "CASH_DRAWER", "Till");

  struct Case {
    emu::EmulatedDevice* device;
    std::uint8_t endpoint;
    std::function<common::Result<std::string>()> job, next;
    std::string error, answer;  // of the job, of the next one
  };
  const Case cases[] = {
      {&printer, 0x01, [&] { return r->Print("lost"); }, [&] { return r->Print("printed"); },
       "bulk transfer on endpoint 0x01: LIBUSB_TRANSFER_STALL", "OK"},
      {&drawer, 0x81, [&] { return d->CashDrawerStatus(); },
       [&] {
         drawer.QueueInPacket(std::string("\x80", 1));
         return d->CashDrawerStatus();
       },
       "bulk transfer on endpoint 0x81: LIBUSB_TRANSFER_STALL", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device->VidPid());
    c.device->Halt(c.endpoint);
    auto failed = c.job();
    ASSERT_FALSE(failed) << *failed;
    EXPECT_EQ(failed.error().text(), c.error);
    const auto clears = c.device->ClearHalts();
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].endpoint, c.endpoint);
    EXPECT_EQ(clears[0].claims, 1) << "cleared outside the job's claim";
    EXPECT_EQ(clears[0].releases, 0) << "cleared after the release";
    EXPECT_EQ(c.device->Releases(), 1);

    auto next = c.next();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, c.answer);
  }
  EXPECT_EQ(printer.Written(), "printed");

  // A device that stalls the clear as well: the job's error says both, and
  // the endpoint stays halted for the next job.
  auto& stuck = bed_.Plug([] {
    auto model = emu::ReceiptPrinter();
    model.vendor = kBarcodeVendor;
    model.product = kBarcodeProduct;
    return model;
  }());
  auto s = Attach(stuck, "BARCODE_PRINTER", "Labels");
  stuck.Halt(0x01, /*clearable=*/false);
  for (int job = 0; job < 2; ++job) {
    auto printed = s->Print("^XA^XZ");
    ASSERT_FALSE(printed) << *printed;
    EXPECT_EQ(printed.error().text(),
              "bulk transfer on endpoint 0x01: LIBUSB_TRANSFER_STALL; clearing the halt failed "
              "too: LIBUSB_ERROR_OTHER");
  }
  EXPECT_TRUE(stuck.ClearHalts().empty());
  EXPECT_EQ(stuck.Written(), "");
  EXPECT_EQ(stuck.Releases(), 2);
}

// A job is one piece: a device that takes only a part of it has not done
// the job.
TEST_F(UsbExchangeTest, AWriteThatMovesLessThanTheJobFails) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto& drawer = bed_.Plug(emu::CashDrawer());
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
  auto d = Attach(drawer, "CASH_DRAWER", "Till");

  struct Case {
    emu::EmulatedDevice* device;
    std::function<common::Result<std::string>()> job;
    std::size_t taken;  // bytes the device takes of the job
    std::string error;
  };
  const Case cases[] = {
      {&printer, [&] { return r->Print("12345"); }, 0,
       "could not write data to ep #1 OUT (address 0x01) bulk [64 bytes]"},
      {&printer, [&] { return r->Print("12345"); }, 3,
       "could not write data to ep #1 OUT (address 0x01) bulk [64 bytes]: wrote 3 of 5 bytes"},
      {&drawer, [&] { return d->CashDrawerOpen(); }, 1,
       "could not write data to ep #1 OUT (address 0x01) bulk [64 bytes]: wrote 1 of 3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    c.device->ShortenNextWrite(c.taken);
    auto done = c.job();
    ASSERT_FALSE(done) << *done;
    EXPECT_EQ(done.error().text(), c.error);
  }
  EXPECT_EQ(printer.Written(), "123");
  EXPECT_EQ(drawer.Written(), "\x5e");
  EXPECT_EQ(LogCapture::Count("writen"), 0) << LogCapture::All();
  EXPECT_EQ(printer.Claims(), printer.Releases());
  EXPECT_EQ(drawer.Claims(), drawer.Releases());
}

// The context's event thread waits for libusb's own wake-ups (a transfer
// that completes or times out, a handle opened or closed) and for the
// context's end, not on a clock: with nothing open it stays asleep.
TEST_F(UsbExchangeTest, TheEventThreadSleepsWhileNothingIsOpen) {
  ctx();
  // The number of times the event thread has gone to sleep so far, from
  // /proc; nothing while it has not started (or, with `asleep`, while it
  // does not sleep now).
  auto sleeps = [](bool asleep = false) -> std::optional<long> {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != common::kUsbEventsThread) continue;
      std::ifstream status(task.path() / "status");
      bool sleeping = false;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) sleeping = line.find("S (sleeping)") != std::string::npos;
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 && (sleeping || !asleep)) {
          return std::stol(line.substr(24));
        }
      }
    }
    return std::nullopt;
  };
  // Into its first wait: asleep, and not woken over a while (its start-up
  // takes longer on a loaded machine).
  std::optional<long> settled;
  for (int i = 0; i < 100; ++i) {
    const auto now = sleeps(true);
    if (now && settled && *now == *settled) break;
    settled = now;
    std::this_thread::sleep_for(200ms);
  }
  const auto before = sleeps();
  ASSERT_TRUE(before) << "no thread named " << common::kUsbEventsThread;
  std::this_thread::sleep_for(2s);
  const auto after = sleeps();
  ASSERT_TRUE(after);
  EXPECT_LE(*after - *before, 1) << "the event thread woke " << *after - *before << " times in 2 s";
}

TEST_F(UsbExchangeTest, SilentDrawerIsAnsweredWithAnErrorWithinTheBound) {
  auto& drawer = bed_.Plug(emu::CashDrawer());
  auto d = Attach(drawer, "CASH_DRAWER", "Drawer");

  const auto start = std::chrono::steady_clock::now();
  auto status = d->CashDrawerStatus();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status) << *status;
  EXPECT_NE(status.error().text().find("LIBUSB_TRANSFER_TIMED_OUT"), std::string::npos)
      << status.error().text();
  EXPECT_GE(took, usb::kReadTimeout - 100ms);
  EXPECT_LT(took, usb::kReadTimeout + 5s);
  EXPECT_EQ(drawer.Releases(), 1);

  // The drawer that answers later is read normally.
  drawer.QueueInPacket(std::string("\x80", 1));
  auto later = d->CashDrawerStatus();
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(*later, "open");
}

TEST_F(UsbExchangeTest, UnplugDuringATransferEndsItWithAnError) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto p = Attach(printer, "RECEIPT_PRINTER", "Front");
  printer.HoldWrites(true);

  auto result = std::async(std::launch::async, [&] { return p->Print("a receipt"); });
  for (int i = 0; i < 1000 && printer.OpenTransfers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(printer.OpenTransfers(), 1);
  bed_.Unplug(printer);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the transfer hung after unplug";
  auto printed = result.get();
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().text().rfind("peripheral 04b8:0202 has left the bus: ", 0), 0u)
      << printed.error().text();
  EXPECT_NE(printed.error().text().find("NO_DEVICE"), std::string::npos) << printed.error().text();
  // Until discovery has looked, requests do not reach the stale handle.
  EXPECT_TRUE(p->Gone());
  EXPECT_EQ(peripheral::ServeRequest(peripheral::Peripherals(), p->Record(), "x").error().text(),
            "peripheral 04b8:0202 not found");

  // Discovery's close after that is the only one, and later exchanges fail
  // cleanly.
  Detach(p);
  EXPECT_TRUE(p->Closed());
  EXPECT_EQ(p->Print("x").error().text(), "the device's handle is closed");
  EXPECT_EQ(peripheral::ServeRequest(peripheral::Peripherals(), p->Record(), "x").error().text(),
            "peripheral 04b8:0202 not found");
}

TEST_F(UsbExchangeTest, ExchangesWithOneDeviceDoNotOverlap) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto p = Attach(printer, "RECEIPT_PRINTER", "Front");
  printer.HoldWrites(true);

  auto first = std::async(std::launch::async, [&] { return p->Print("first job "); });
  for (int i = 0; i < 1000 && printer.OpenTransfers() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(printer.OpenTransfers(), 1);
  auto second = std::async(std::launch::async, [&] { return p->Print("second job"); });
  // The first job's exchange moves from its question (held too, until its
  // bound) to the job, and never has company.
  for (int i = 0; i < 60; ++i) {
    EXPECT_LE(printer.OpenTransfers(), 1) << "two transfers in flight on one printer";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(printer.Claims(), 1);
  printer.HoldWrites(false);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(printer.Writes().size(), 2u);
  EXPECT_EQ(printer.Claims(), 2);
  EXPECT_EQ(printer.Releases(), 2);
}

TEST_F(UsbExchangeTest, QueuedJobsGoToTheReceiptPrinterInOrder) {
  static auto* queue = new peripheral::PrintJobQueue(peripheral::kPrintQueueCapacity);
  static common::SharedValue<Peripheral>* lineprint = new common::SharedValue<Peripheral>();
  // The worker runs for the life of the test program, like the daemon's.
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      peripheral::monitorPrintQueue([] { return *lineprint->Load(); }, *queue, {});
    }).detach();
  });

  // No receipt printer: the job is logged as failed and dropped, and who
  // queued it learns that it did not come out.
  std::promise<bool> lostDone;
  queue->Push({"lost", [&](bool printed) { lostDone.set_value(printed); }});
  for (int i = 0; i < 300 && LogCapture::Count("peripheral : not found\n") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(LogCapture::Count("peripheral : not found\n"), 1) << LogCapture::All();
  EXPECT_FALSE(lostDone.get_future().get());

  auto& receipt = bed_.Plug(emu::ReceiptPrinter());
  auto& label = bed_.Plug([] {
    auto model = emu::ReceiptPrinter();
    model.vendor = kBarcodeVendor;
    model.product = kBarcodeProduct;
    return model;
  }());
  auto b = Attach(label, "BARCODE_PRINTER", "Labels");
  auto r = Attach(receipt, "RECEIPT_PRINTER", "Front");
  lineprint->Store(r->Record());

  std::promise<bool> firstDone;
  queue->Push({"first receipt|", [&](bool printed) { firstDone.set_value(printed); }});
  queue->Push({"second receipt|", {}});
  ASSERT_TRUE(receipt.WaitForWritten(29, 5s)) << LogCapture::All();
  EXPECT_EQ(receipt.Written(), "first receipt|second receipt|");
  EXPECT_TRUE(firstDone.get_future().get());
  ASSERT_EQ(receipt.Writes().size(), 2u);
  EXPECT_EQ(label.Written(), "");
  EXPECT_EQ(LogCapture::Count("[Front][print] writen 14 bytes\n"), 1);
  EXPECT_EQ(LogCapture::Count("lost"), 0);

  // A request on the label printer's own queue goes to that printer.
  auto labelled = b->Action("^XA^XZ");
  ASSERT_TRUE(labelled) << labelled.error().text();
  EXPECT_EQ(label.Written(), "^XA^XZ");
  lineprint->Store(Peripheral());
}

// ---- The printer's state before and after a job ---------------------------

using peripheral::PrinterCondition;

TEST(PrinterStateDecoding, PortStatusAndRealTimeAnswers) {
  struct PortCase {
    std::uint8_t byte;
    PrinterCondition condition;
  };
  const PortCase ports[] = {
      {0x18, PrinterCondition::Ready},    {0x38, PrinterCondition::PaperOut},
      {0x30, PrinterCondition::PaperOut}, {0x10, PrinterCondition::Error},
      {0x08, PrinterCondition::Offline},  {0x00, PrinterCondition::Error},
  };
  for (const auto& c : ports) {
    EXPECT_EQ(peripheral::FromPortStatus(c.byte), c.condition) << int(c.byte);
  }

  // Answers to DLE EOT 1, 2 and 4.
  using A = peripheral::RealTimeAnswers;
  struct RealTimeCase {
    A answers;
    PrinterCondition condition;
  };
  const RealTimeCase realTime[] = {
      {A{0x12, 0x12, 0x12}, PrinterCondition::Ready},
      {A{}, PrinterCondition::Unknown},
      {A{0x12, std::nullopt, std::nullopt}, PrinterCondition::Ready},
      {A{0x1a, 0x12, 0x12}, PrinterCondition::Offline},
      {A{0x1a, 0x16, 0x12}, PrinterCondition::CoverOpen},  // off line because the cover is open
      {A{0x1a, 0x32, 0x72}, PrinterCondition::PaperOut},
      {A{0x12, 0x12, 0x72}, PrinterCondition::PaperOut},  // paper end on the roll sensor alone
      {A{0x1a, 0x52, 0x12}, PrinterCondition::Error},
      {A{0x12, 0x12, 0x1e}, PrinterCondition::PaperLow},
      {A{0x12, 0x12, 0x7e}, PrinterCondition::PaperOut},
  };
  for (const auto& c : realTime) {
    EXPECT_EQ(peripheral::FromRealTime(c.answers), c.condition)
        << peripheral::ConditionName(c.condition);
  }

  // Answers have bits 1 and 4 set, 0 and 7 clear: XON, XOFF and the bytes of
  // an automatic status block are not.
  for (const std::uint8_t byte : {0x12, 0x16, 0x1a, 0x32, 0x52, 0x72, 0x7e}) {
    EXPECT_TRUE(peripheral::IsRealTimeAnswer(byte)) << int(byte);
  }
  for (const std::uint8_t byte : {0x11, 0x13, 0x10, 0x92, 0x02, 0x00, 0x0f}) {
    EXPECT_FALSE(peripheral::IsRealTimeAnswer(byte)) << int(byte);
  }

  EXPECT_EQ(peripheral::Worse(PrinterCondition::Unknown, PrinterCondition::Ready),
            PrinterCondition::Ready);
  EXPECT_EQ(peripheral::Worse(PrinterCondition::PaperLow, PrinterCondition::Offline),
            PrinterCondition::Offline);
  EXPECT_EQ(peripheral::Worse(PrinterCondition::PaperOut, PrinterCondition::CoverOpen),
            PrinterCondition::PaperOut);
  for (const auto c : {PrinterCondition::PaperOut, PrinterCondition::CoverOpen,
                       PrinterCondition::Offline, PrinterCondition::Error}) {
    EXPECT_TRUE(peripheral::StopsPrinting(c)) << peripheral::ConditionName(c);
  }
  for (const auto c :
       {PrinterCondition::Unknown, PrinterCondition::Ready, PrinterCondition::PaperLow}) {
    EXPECT_FALSE(peripheral::StopsPrinting(c)) << peripheral::ConditionName(c);
  }
}

// What comes on a printer's IN endpoint is sorted: the answers to DLE EOT
// (the last ones of a set are its own), process-ID answers (also across
// packets), and bytes that are neither.
TEST(PrinterRepliesTest, AnswersAreSortedAndASetIsItsLastAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::size_t set;
    std::vector<std::uint8_t> answers;
    std::vector<std::string> ids;
  };
  const std::string id = std::string("\x37\x22", 2) + "0042" + std::string(1, '\0');
  const Case cases[] = {
      {"one set", {"\x12\x12\x72"}, 3, {0x12, 0x12, 0x72}, {}},
      {"a late answer of an earlier set first",
       {"\x72", "\x12\x12\x12"},
       3,
       {0x12, 0x12, 0x12},
       {}},
      {"XON and XOFF between", {"\x11\x12\x13", "\x32"}, 2, {0x12, 0x32}, {}},
      {"a process-ID answer among them", {"\x12" + id + "\x12"}, 2, {0x12, 0x12}, {"0042"}},
      {"a process-ID answer cut in two",
       {id.substr(0, 3), id.substr(3) + "\x12"},
       1,
       {0x12},
       {"0042"}},
      {"fewer than asked", {"\x12"}, 3, {0x12}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peripheral::PrinterReplies replies;
    for (const auto& p : c.packets) replies.Feed(p);
    for (const auto& i : c.ids) EXPECT_TRUE(replies.TakeProcessId(i));
    EXPECT_FALSE(replies.TakeProcessId("0042"));
    EXPECT_EQ(replies.TakeRealTime(c.set), c.answers);
    EXPECT_EQ(replies.RealTimeCount(), 0u);
  }
}

TEST_F(UsbExchangeTest, APrinterThatCannotPrintGetsNoByteOfTheJob) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
  EXPECT_EQ(r->LastPrinterStatus().condition, PrinterCondition::Unknown);
  EXPECT_FALSE(r->LastPrinterStatus().readAt);

  const auto with = [](std::optional<std::uint8_t> port, std::uint8_t printer_,
                       std::uint8_t offline, std::uint8_t paper) {
    emu::PrinterStatus s;
    s.port = port;
    s.realTime[1] = printer_;
    s.realTime[2] = offline;
    s.realTime[4] = paper;
    return s;
  };
  struct Case {
    emu::PrinterStatus status;
    std::string condition;
  };
  const Case cases[] = {
      {emu::PaperOutPrinter(), "paper out"},
      {with(0x38, 0x12, 0x12, 0x12), "paper out"},  // the port status alone says so
      {with(0x18, 0x12, 0x12, 0x72), "paper out"},  // the roll sensor alone
      {with(0x18, 0x1a, 0x16, 0x12), "cover open"},
      {with(0x08, 0x1a, 0x12, 0x12), "offline"},
      {with(std::nullopt, 0x1a, 0x52, 0x12), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    printer.SetPrinterStatus(c.status);
    const auto before = std::chrono::system_clock::now();
    auto refused = r->Print("a receipt\n");
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error().text(),
              "printer 04b8:0202 reports " + c.condition + "; nothing of the job was sent");
    EXPECT_EQ(refused.error().bytesSent(), 0);
    EXPECT_EQ(printer.Written(), "");
    EXPECT_EQ(peripheral::ConditionName(r->LastPrinterStatus().condition), c.condition);
    ASSERT_TRUE(r->LastPrinterStatus().readAt);
    EXPECT_GE(*r->LastPrinterStatus().readAt, before);
  }

  // Paper loaded: the next job prints, once.
  printer.SetPrinterStatus(emu::ReadyPrinter());
  auto printed = r->Print("a receipt\n");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(*printed, "OK");
  EXPECT_EQ(printer.Written(), "a receipt\n");
  EXPECT_EQ(r->LastPrinterStatus().condition, PrinterCondition::Ready);
  // Every exchange was one claim, released.
  EXPECT_EQ(printer.Claims(), printer.Releases());

  // The box's own receipts are held back as well.
  printer.SetPrinterStatus(emu::PaperOutPrinter());
  auto queued = peripheral::PrintMessageInQueue(peripheral::Peripherals(),
                                                peripheral::PrintJob{"code\n", {}}, "Front");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().text(),
            "printer 04b8:0202 reports paper out; nothing of the job was sent");
  EXPECT_EQ(printer.Written(), "a receipt\n");
}

TEST_F(UsbExchangeTest, APrinterThatDoesNotAnswerPrintsAsBefore) {
  emu::DeviceModel silent = emu::ReceiptPrinter();
  silent.printer = emu::PrinterStatus{};  // refuses the port status, never answers DLE EOT
  emu::DeviceModel noIn = emu::ReceiptPrinter();
  noIn.vendor = kInOnlyVendor;  // another id: both are attached at once
  noIn.endpoints = {{0x01}};
  noIn.printer = emu::PaperOutPrinter();  // its DLE EOT answers have no way back
  noIn.printer.port.reset();
  auto& quiet = bed_.Plug(silent);
  auto& blind = bed_.Plug(noIn);
  auto q = Attach(quiet, "RECEIPT_PRINTER", "Quiet");
  auto b = Attach(blind, "RECEIPT_PRINTER", "Blind");

  for (auto [driver, device] : {std::pair{q, &quiet}, std::pair{b, &blind}}) {
    SCOPED_TRACE(driver->Record().Name);
    const auto start = std::chrono::steady_clock::now();
    auto printed = driver->Print("printed anyway\n");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(*printed, "OK");
    EXPECT_EQ(device->Written(), "printed anyway\n");
    EXPECT_EQ(driver->LastPrinterStatus().condition, PrinterCondition::Unknown);
    // One bound for the unanswered question, not one per question or job.
    EXPECT_LT(took, 3 * peripheral::kStateAnswerTimeout);
  }
  EXPECT_EQ(quiet.RealTimeQueries(), 3);  // asked once, never after the job

  // A barcode printer is asked only the port status: nothing but the job is
  // written to it.
  emu::DeviceModel label = emu::ReceiptPrinter();
  label.vendor = kBarcodeVendor;
  label.product = kBarcodeProduct;
  label.realTimeStatus = false;
  auto& labels = bed_.Plug(label);
  auto l = Attach(labels, "BARCODE_PRINTER", "Labels");
  auto printed = l->Print("^XA^FDlabel^XZ");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(labels.Written(), "^XA^FDlabel^XZ");
  EXPECT_EQ(labels.PortStatusRequests(), 1);
  EXPECT_EQ(l->LastPrinterStatus().condition, PrinterCondition::Ready);
  labels.SetPrinterStatus(emu::PaperOutPrinter());
  EXPECT_FALSE(l->Print("^XA^FDlost^XZ"));
  EXPECT_EQ(labels.Written(), "^XA^FDlabel^XZ");
}

TEST_F(UsbExchangeTest, BytesLeftOnTheInEndpointAreNotTakenForTheAnswer) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
  // A late "off line" answer to an earlier question and an XOFF wait on the
  // IN endpoint; the printer is ready now.
  printer.QueueInPacket(std::string("\x1a\x13", 2));
  printer.QueueInPacket(std::string("\x1a", 1));
  auto printed = r->Print("fresh\n");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(printer.Written(), "fresh\n");
  EXPECT_EQ(r->LastPrinterStatus().condition, PrinterCondition::Ready);
}

TEST_F(UsbExchangeTest, PaperOutDuringTheJobFailsItAndTheJobIsNotSentAgain) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
  printer.SetPrinterStatusAfterNextWrite(emu::PaperOutPrinter());
  const auto start = std::chrono::steady_clock::now();
  auto failed = r->Print("half a receipt\n");
  ASSERT_FALSE(failed) << *failed;
  EXPECT_EQ(failed.error().text(),
            "printer 04b8:0202 reports paper out after taking the job's 15 bytes; they print "
            "when it is ready again and are not sent again");
  EXPECT_EQ(failed.error().bytesSent(), 15);
  // Seen while it waited for the confirmation, not at the write's bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(printer.Writes(), std::vector<std::string>{"half a receipt\n"});
  EXPECT_EQ(r->LastPrinterStatus().condition, PrinterCondition::PaperOut);

  // Until the paper is loaded, nothing more reaches the printer.
  EXPECT_FALSE(r->Print("the next one\n"));
  EXPECT_EQ(printer.Writes(), std::vector<std::string>{"half a receipt\n"});
}

// A receipt printer that knows the process-ID question is asked it after
// each job, and the job is "OK" only once it answered; one that does not
// know it is found out once, before its first job, and prints as before;
// with the setting off, nothing is asked.
TEST_F(UsbExchangeTest, AReceiptPrinterConfirmsEachJobWhenItKnowsHow) {
  struct Case {
    const char* name;
    bool knows;
    bool confirm;   // KAVLO_PRINT_CONFIRM
    int questions;  // after two jobs
    const char* line;
  };
  const Case cases[] = {
      {"knows the question", true, true, 3, "[Front][printer] confirms each job\n"},
      {"does not know it", false, true, 1,
       "[Front][printer] does not answer the process-ID question: its jobs are not confirmed\n"},
      {"asking is off", true, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peripheral::SetPrintConfirm(c.confirm);
    emu::DeviceModel model = emu::ReceiptPrinter();
    model.processId = c.knows;
    auto& printer = bed_.Plug(model);
    auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
    for (const char* job : {"first\n", "second\n"}) {
      auto printed = r->Print(job);
      ASSERT_TRUE(printed) << printed.error().text();
      EXPECT_EQ(*printed, "OK");
    }
    EXPECT_EQ(printer.Writes(), (std::vector<std::string>{"first\n", "second\n"}));
    EXPECT_EQ(printer.ProcessIdQuestions(), c.questions);
    if (c.line != nullptr) {
      EXPECT_EQ(LogCapture::Count(c.line), 1);
    }
    Detach(r);
    bed_.Unplug(printer);
  }
  peripheral::SetPrintConfirm(true);
}

// A printer that confirmed before and stays silent after a job: the job
// fails at the bound of its write, saying the printer took it, and is not
// sent again.
TEST_F(UsbExchangeTest, AJobThePrinterDoesNotConfirmFailsAtItsBound) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
  ASSERT_TRUE(r->Print("confirmed\n"));
  printer.WithholdProcessIds(true);
  const auto start = std::chrono::steady_clock::now();
  auto failed = r->Print("taken, not confirmed\n");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed) << *failed;
  EXPECT_EQ(failed.error().text(), "printed? the printer did not confirm within 10 s");
  EXPECT_EQ(failed.error().bytesSent(), 21);
  EXPECT_GE(took, usb::WriteTimeoutFor(21));
  EXPECT_LT(took, usb::WriteTimeoutFor(21) + 2s);
  // The late answer is read away before the next job, whose own counts.
  printer.WithholdProcessIds(false);
  auto next = r->Print("next\n");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(printer.Writes(),
            (std::vector<std::string>{"confirmed\n", "taken, not confirmed\n", "next\n"}));
}

TEST_F(UsbExchangeTest, PaperNearItsEndIsSaidOnceWhenItStartsAndOnceWhenItEnds) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto r = Attach(printer, "RECEIPT_PRINTER", "Front");
  emu::PrinterStatus low = emu::ReadyPrinter();
  low.realTime[4] = 0x1e;
  printer.SetPrinterStatus(low);
  for (int i = 0; i < 2; ++i) {
    auto printed = r->Print("still printing\n");
    ASSERT_TRUE(printed) << printed.error().text();
    EXPECT_EQ(*printed, "OK");
    EXPECT_EQ(r->LastPrinterStatus().condition, PrinterCondition::PaperLow);
  }
  printer.SetPrinterStatus(emu::ReadyPrinter());
  ASSERT_TRUE(r->Print("new roll\n"));
  ASSERT_TRUE(r->Print("new roll\n"));
  EXPECT_EQ(LogCapture::Count("[Front][printer] paper near its end\n"), 1);
  EXPECT_EQ(LogCapture::Count("[Front][printer] paper no longer near its end\n"), 1);
}

TEST(EndpointDescription, NamesNumberDirectionAddressTypeAndSize) {
  struct Case {
    usb::Endpoint ep;
    std::string text;
  };
  const Case cases[] = {
      {{0x01, 0x02, 64}, "ep #1 OUT (address 0x01) bulk [64 bytes]"},
      {{0x81, 0x02, 512}, "ep #1 IN (address 0x81) bulk [512 bytes]"},
      {{0x83, 0x03, 8}, "ep #3 IN (address 0x83) interrupt - periodic [8 bytes]"},
      {{0x02, 0x05, 192}, "ep #2 OUT (address 0x02) isochronous - async data [192 bytes]"},
      {{0x8f, 0x11, 4}, "ep #15 IN (address 0x8f) isochronous - none feedback [4 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ep.Describe(), c.text);
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::usb::EnsurePreloaded(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
