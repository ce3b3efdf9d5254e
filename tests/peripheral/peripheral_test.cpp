// The peripheral record, its derived names, the registry, the dispatch of a
// request and the box's own ESC/POS receipts.
#include "peripheral/peripheral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "peripheral/escpos.h"

namespace peripheral {
namespace {

using namespace std::chrono_literals;

// Exercises the record, the registry, request dispatch, receipt bytes, the write bound and the
// print queue with no device attached. Record builds the input for most tests, and Detached wraps
// one in a driver whose handle is null, so lookups work and only an exchange fails. Peripherals()
// and PrintQueue() outlive a single test, so the tests that fill them also empty them. Expected
// receipts are joined by Bytes from the command constants and compared whole.
Peripheral Record(std::string type, std::string name = "Front printer", std::string vid = "04b8",
                  std::string pid = "0202") {
  Peripheral p;
  p.KavloUid = "k7";
  p.VendorId = std::move(vid);
  p.ProductId = std::move(pid);
  p.Type = std::move(type);
  p.Name = std::move(name);
  p.Supported = true;
  return p;
}

// A driver without a device: enough for the registry.
std::shared_ptr<Driver> Detached(Peripheral record) {
  return std::make_shared<Driver>(std::move(record), nullptr);
}

// Capture is passed as a plain function pointer and can carry no state, so it shares this static
// list with the test. The list outlives a test, hence the clear before use.
std::vector<std::string>& Logged() {
  static std::vector<std::string> entries;
  return entries;
}
void Capture(std::string_view entry) {
  // The prefix is 10 + 1 + 8 + 1 = 20 characters. substr throws std::out_of_range on a shorter
  // entry, so the sink relies on the prefix being there.
  Logged().emplace_back(entry.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
}

TEST(PeripheralTest, NamesAreBuiltFromTheStoredTexts) {
  auto p = Record("RECEIPT_PRINTER");
  // One identity in three spellings: with a colon it is the registry key, with dashes and KavloUid
  // in front it names the peripheral and its queue, and with no separator it is the entry in the
  // configuration's list.
  EXPECT_EQ(p.GetVidPid(), "04b8:0202");
  EXPECT_EQ(p.Uid(), "k7-04b8-0202");
  EXPECT_EQ(p.MessageQueueName(), "k7-04b8-0202");
  EXPECT_EQ(p.RegistrationEntry(), "04b80202");
  EXPECT_EQ(p.WithStatus("UNAVAILABLE"),
            (StatusUpdate{"k7", "k7-04b8-0202", "04b8", "0202", "Front printer", "RECEIPT_PRINTER",
                          "UNAVAILABLE"}));
}

TEST(PeripheralTest, TypeComparisonsAreExact) {
  struct Case {
    const char* type;
    bool drawer, printer;
  };
  // A change of case, a trailing space or an empty text makes a type neither drawer nor printer.
  const Case cases[] = {
      {"CASH_DRAWER", true, false},       {"RECEIPT_PRINTER", false, true},
      {"BARCODE_PRINTER", false, true},   {"REGULAR_PRINTER", false, true},
      {"cash_drawer", false, false},      {"receipt_printer", false, false},
      {"RECEIPT_PRINTER ", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    auto p = Record(c.type);
    EXPECT_EQ(p.isCashDrawer(), c.drawer) << c.type;
    EXPECT_EQ(p.isPrinter(), c.printer) << c.type;
  }
}

TEST(PeripheralTest, PrintInfoLogsTheCompactRecord) {
  Logged().clear();
  common::log::SetSinkForTest(&Capture);
  auto p = Record("RECEIPT_PRINTER");
  PrintInfo(p.Compact(kEventAdd));
  p.Supported = false;
  // Quotes and a non-ASCII letter show that the name is logged raw, neither escaped nor quoted.
  p.Name = "Till \"#1\" ü";
  PrintInfo(p.Compact(kEventRemove));
  // Reset before the first ASSERT, which returns from the test on failure and would otherwise
  // leave Capture installed for later tests.
  common::log::SetSinkForTest(nullptr);
  ASSERT_EQ(Logged().size(), 2u);
  EXPECT_EQ(Logged()[0],
            "{Event:add PeripheralUid:k7-04b8-0202 Type:RECEIPT_PRINTER Name:Front printer "
            "Supported:true}\n");
  EXPECT_EQ(Logged()[1],
            "{Event:remove PeripheralUid:k7-04b8-0202 Type:RECEIPT_PRINTER Name:Till \"#1\" ü "
            "Supported:false}\n");
  EXPECT_EQ(p.Compact(kEventRemove), (CompactPeripheral{"remove", "k7-04b8-0202", "RECEIPT_PRINTER",
                                                        "Till \"#1\" ü", false}));
}

TEST(RegistryTest, OneDriverPerKey) {
  auto first = Detached(Record("RECEIPT_PRINTER", "First", "1a2b", "0c0d"));
  // The twin differs in name and is a driver of its own, yet has the same vendor and product ids.
  // Those alone make the key, so Insert turns it down and Find still gives the first.
  auto twin = Detached(Record("RECEIPT_PRINTER", "Twin", "1a2b", "0c0d"));
  EXPECT_FALSE(Peripherals().Contains("1a2b:0c0d"));
  ASSERT_TRUE(Peripherals().Insert(first));
  EXPECT_FALSE(Peripherals().Insert(twin)) << "a second device of one kind is not represented";
  EXPECT_EQ(Peripherals().Find("1a2b:0c0d"), first);
  // Remove hands back the driver it took out, and null once the key is gone.
  EXPECT_EQ(Peripherals().Remove("1a2b:0c0d"), first);
  EXPECT_FALSE(Peripherals().Contains("1a2b:0c0d"));
  EXPECT_EQ(Peripherals().Remove("1a2b:0c0d"), nullptr);
}

// A request reaches the device attached now under the record's key; one that
// needs no device is answered without one.
TEST(RegistryTest, RequestsReachTheDriverAttachedNow) {
  // A local registry, so that no driver left in the shared one can answer the rows that expect
  // "not found".
  Registry registry;
  const Peripheral drawer = Record("CASH_DRAWER", "Till", "1a86", "7584");
  const Peripheral scanner = Record("SCANNER", "Gun", "05e0", "1200");
  struct Case {
    const Peripheral& record;
    const char* request;
    const char* error;  // nullptr: an empty answer
  };
  // The exact texts "open" and "status" need the drawer's driver. "Open" differs in case and gets
  // the empty answer, as does the scanner's request.
  const Case absent[] = {
      {drawer, "open", "peripheral 1a86:7584 not found"},
      {drawer, "status", "peripheral 1a86:7584 not found"},
      {drawer, "Open", nullptr},
      {scanner, "anything", nullptr},
  };
  for (const auto& c : absent) {
    auto answer = ServeRequest(registry, c.record, c.request);
    if (c.error == nullptr) {
      EXPECT_EQ(answer, std::string()) << c.request;
    } else {
      ASSERT_FALSE(answer) << c.request;
      EXPECT_EQ(answer.error().text(), c.error);
    }
  }
  // Attached, the driver answers; without a handle its exchange fails.
  ASSERT_TRUE(registry.Insert(Detached(drawer)));
  auto open = ServeRequest(registry, drawer, "open");
  ASSERT_FALSE(open);
  // This text, instead of "not found", shows that the request got past the lookup and reached the
  // driver.
  EXPECT_EQ(open.error().text(), "the device's handle is closed");
}

// Readers walk the registry while discovery removes and closes a driver (run
// under ThreadSanitizer).
TEST(RegistryTest, RemovalRacesWithWalks) {
  auto d = Detached(Record("CASH_DRAWER", "Till", "1a86", "7584"));
  ASSERT_TRUE(Peripherals().Insert(d));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& r : Peripherals().Snapshot()) {
        EXPECT_EQ(r->Record().Compact(kEventAdd).PeripheralUid, "k7-1a86-7584");
        (void)r->Closed();
      }
    }
  });
  std::this_thread::sleep_for(20ms);
  // The driver leaves the registry first and is closed after that, while the reader may still be
  // using it from an earlier snapshot. The local d keeps it alive throughout, and the pauses let
  // walks happen before and after.
  Peripherals().Remove("1a86:7584");
  d->Close();
  std::this_thread::sleep_for(20ms);
  stop = true;
  reader.join();
}

// ---------------------------------------------------------------- ESC/POS

// Concatenates the pieces of a receipt.
std::string Bytes(std::initializer_list<std::string> pieces) {
  // The pieces are std::string, so one built with an explicit length keeps its zero bytes.
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}
// The last byte of a feed is its line count. The sizes 1, 2 and 3 sit in the upper four bits of
// theirs: 0x10, 0x20, 0x30.
const std::string kInit = "\x1b\x40", kFeed1 = "\x1b\x64\x01", kFeed5 = "\x1b\x64\x05",
                  kFeed8 = "\x1b\x64\x08", kSize1 = "\x1d\x21\x10", kSize2 = "\x1d\x21\x20",
                  kSize3 = "\x1d\x21\x30", kCut = "\x0a\x1b\x69";

TEST(EscPosTest, PiecesAreTheCommandBytes) {
  using namespace escpos;
  struct Case {
    std::string got, want;
  };
  // feed(0) ends in a zero byte, so its expected text needs the length 3; a plain literal would
  // stop after two bytes. Counts outside one digit give an empty string, and the unknown size 7
  // falls back to size 1.
  const Case cases[] = {
      {initPrint(), kInit},
      {feed(0), std::string("\x1b\x64\x00", 3)},
      {feed(1), kFeed1},
      {feed(9), "\x1b\x64\x09"},
      {feed(10), ""},  // "1B64010" does not decode: no bytes at all
      {feed(-1), ""},
      {setFontSize(1), kSize1},
      {setFontSize(2), kSize2},
      {setFontSize(3), kSize3},
      {setFontSize(7), kSize1},
      {cutPaper(), kCut},
      {println("abc"), "abc" + kFeed1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

TEST(EscPosTest, ActivationCodeReceipt) {
  EXPECT_EQ(escpos::ActivationCodeReceipt("A1B2-C3"),
            Bytes({kInit, kFeed5, kSize1, "Activation Code", kFeed1, kSize3, "A1B2-C3", kFeed1,
                   kFeed8, kCut}));
}

TEST(EscPosTest, UnsupportedPeripheralReceipt) {
  // Parentheses matter here: with braces, std::string would take 21 and the character as a list of
  // two characters.
  const std::string stars(21, '*'), rule(21, '-');
  struct Case {
    const char* type;
    const char* label;
  };
  const Case cases[] = {
      {"CASH_DRAWER", "Cash Drawer"},
      {"BARCODE_PRINTER", "Barcode Printer"},
      {"RECEIPT_PRINTER", "Receipt Printer"},
      {"REGULAR_PRINTER", "Printer"},
      {"SCANNER", "Unkown"},
      {"cash_drawer", "Unkown"},
  };
  for (const auto& c : cases) {
    // The last text, the vid:pid key, is followed directly by kFeed8, whereas the activation code
    // has a kFeed1 of its own before it.
    EXPECT_EQ(escpos::UnsupportedPeripheralReceipt(Record(c.type, "Till", "1a86", "7584")),
              Bytes({kInit, kFeed5, kSize2, "Non-supported device", kFeed1, kSize1, stars, kFeed1,
                     c.label, kFeed1, rule, kFeed1, "Till", kFeed1, rule, kFeed1, "1a86:7584",
                     kFeed8, kCut}))
        << c.type;
  }
}

// Names and codes with any bytes go in unchanged, as one contiguous piece:
// the pieces of the other lines stay exactly where they were.
TEST(EscPosTest, TextsWithAnyBytesGoInUnchanged) {
  // Each text would expose a different kind of damage: the zero byte a cut C string, the command
  // bytes a filter, the placeholders a formatting pass. The empty one must still leave its line's
  // feed in place.
  const std::string odd[] = {"Kasse \"Süd\" #2", std::string("a\0b", 3), "\x1b\x40\x0a\r\t",
                             "%s %d {}", ""};
  const std::string stars(21, '*'), rule(21, '-');
  for (const auto& text : odd) {
    EXPECT_EQ(escpos::UnsupportedPeripheralReceipt(Record("CASH_DRAWER", text, "1a86", "7584")),
              Bytes({kInit, kFeed5, kSize2, "Non-supported device", kFeed1, kSize1, stars, kFeed1,
                     "Cash Drawer", kFeed1, rule, kFeed1, text, kFeed1, rule, kFeed1, "1a86:7584",
                     kFeed8, kCut}));
    EXPECT_EQ(escpos::ActivationCodeReceipt(text),
              Bytes({kInit, kFeed5, kSize1, "Activation Code", kFeed1, kSize3, text, kFeed1, kFeed8,
                     kCut}));
  }
}

// A write's bound grows with the job and stops at its ceiling, also for jobs
// whose bytes times a thousand do not fit a 32-bit size_t (the box's).
TEST(WriteBoundTest, GrowsWithTheJobUpToItsCeiling) {
  // Each 4096 bytes add one second to a base of ten: 40960 bytes give 10 + 10 = 20 s. 4'300'000
  // times 1000 is 4.3 billion, just above the 32-bit limit of 4294967295; a wrapped product would
  // give about 11 s instead of the ceiling.
  const struct {
    std::size_t bytes;
    std::chrono::milliseconds bound;
  } cases[] = {
      {0, 10000ms},          {4096, 11000ms},
      {40960, 20000ms},      {450560, 120000ms},  // 10 s + 110 s: the ceiling
      {4'300'000, 120000ms}, {std::size_t(-1), 120000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usb::WriteTimeoutFor(c.bytes), c.bound) << c.bytes << " bytes";
  }
}

TEST(PrintQueueTest, TheSeventeenthJobWaitsForTheWorker) {
  PrintJobQueue& queue = PrintQueue();
  EXPECT_EQ(queue.capacity(), 16u);
  // Nothing pops yet, so these pushes return only because the capacity is 16; with a smaller one
  // the test would hang here.
  for (int i = 0; i < 16; ++i) queue.Push(PrintJob{std::to_string(i), {}});
  std::atomic<bool> queued{false};
  std::thread sender([&] {
    queue.Push(PrintJob{"17th", {}});
    queued = true;
  });
  // Gives the sender time to reach Push. Without the pause, queued could be false merely because
  // the thread had not started.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(queued) << "a full queue makes its sender wait";
  // Frees the one place the sender waits for, so it must come before the join.
  EXPECT_NE(queue.Pop().data.find("0"), std::string::npos);  // first in, first out
  sender.join();
  EXPECT_TRUE(queued);
  // Jobs 1 to 15 leave first, then the late one, which proves that the waiting job went to the
  // back.
  for (int i = 1; i < 16; ++i) (void)queue.Pop().data;
  EXPECT_NE(queue.Pop().data.find("17th"), std::string::npos);
  EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
}  // namespace peripheral
