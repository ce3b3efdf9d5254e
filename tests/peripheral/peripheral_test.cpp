// The peripheral record, its derived names, the registry and the box's own
// ESC/POS receipts.
#include "peripheral/peripheral.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

namespace peripheral {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Peripheral> Record(std::string type, std::string name = "Front printer",
                                   std::string vid = "04b8", std::string pid = "0202") {
  auto p = std::make_shared<Peripheral>();
  p->Event = kEventAdd;
  p->KavloUid = "k7";
  p->VendorId = std::move(vid);
  p->ProductId = std::move(pid);
  p->Type = std::move(type);
  p->Status = "AVAILABLE";
  p->Name = std::move(name);
  p->Supported = true;
  p->PeripheralUid = p->Uid();
  return p;
}

std::vector<std::string>& Logged() {
  static std::vector<std::string> entries;
  return entries;
}
void Capture(std::string_view entry) {
  Logged().emplace_back(entry.substr(20));  // without "YYYY/MM/DD HH:MM:SS "
}

TEST(PeripheralTest, NamesAreBuiltFromTheStoredTexts) {
  auto p = Record("RECEIPT_PRINTER");
  EXPECT_EQ(p->GetVidPid(), "04b8:0202");
  EXPECT_EQ(p->Uid(), "k7-04b8-0202");
  EXPECT_EQ(p->MessageQueueName(), "k7-04b8-0202");
  EXPECT_EQ(p->RegistrationEntry(), "04b80202");
}

TEST(PeripheralTest, TypeComparisonsAreExact) {
  struct Case {
    const char* type;
    bool drawer, printer;
  };
  const Case cases[] = {
      {"CASH_DRAWER", true, false},       {"RECEIPT_PRINTER", false, true},
      {"BARCODE_PRINTER", false, true},   {"REGULAR_PRINTER", false, true},
      {"cash_drawer", false, false},      {"receipt_printer", false, false},
      {"RECEIPT_PRINTER ", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    auto p = Record(c.type);
    EXPECT_EQ(p->isCashDrawer(), c.drawer) << c.type;
    EXPECT_EQ(p->isPrinter(), c.printer) << c.type;
  }
}

TEST(PeripheralTest, PrintInfoLogsTheCompactRecord) {
  Logged().clear();
  common::log::SetSinkForTest(&Capture);
  auto p = Record("RECEIPT_PRINTER");
  p->PrintInfo();
  p->Supported = false;
  p->Name = "Till \"#1\" ü";
  p->MarkRemoved();
  p->PrintInfo();
  common::log::SetSinkForTest(nullptr);
  ASSERT_EQ(Logged().size(), 2u);
  EXPECT_EQ(Logged()[0],
            "{Event:add PeripheralUid:k7-04b8-0202 Type:RECEIPT_PRINTER Name:Front printer "
            "Supported:true}\n");
  EXPECT_EQ(Logged()[1],
            "{Event:remove PeripheralUid:k7-04b8-0202 Type:RECEIPT_PRINTER Name:Till \"#1\" ü "
            "Supported:false}\n");
  EXPECT_EQ(p->Status, "UNAVAILABLE");
  EXPECT_EQ(
      p->toCompactPeripheral(),
      (CompactPeripheral{"remove", "k7-04b8-0202", "RECEIPT_PRINTER", "Till \"#1\" ü", false}));
}

TEST(RegistryTest, OneRecordPerKeyAndIsConnectedFollowsTheRegistry) {
  auto first = Record("RECEIPT_PRINTER", "First", "1a2b", "0c0d");
  auto twin = Record("RECEIPT_PRINTER", "Twin", "1a2b", "0c0d");
  EXPECT_FALSE(first->IsConnected());
  ASSERT_TRUE(Peripherals().Insert(first));
  EXPECT_FALSE(Peripherals().Insert(twin)) << "a second device of one kind is not represented";
  EXPECT_EQ(Peripherals().Find("1a2b:0c0d"), first);
  EXPECT_TRUE(twin->IsConnected()) << "the key decides, not the record";

  EXPECT_EQ(Peripherals().Remove("1a2b:0c0d"), first);
  first->MarkRemoved();
  EXPECT_FALSE(first->IsConnected()) << "a removed record still exists but is not connected";
  EXPECT_EQ(Peripherals().Remove("1a2b:0c0d"), nullptr);
}

// Readers copy a shared record while discovery marks it removed: every copy
// is whole (run under ThreadSanitizer).
TEST(RegistryTest, RemovalRacesWithReadersOfTheRecordAndWalks) {
  auto p = Record("CASH_DRAWER", "Till", "1a86", "7584");
  ASSERT_TRUE(Peripherals().Insert(p));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& r : Peripherals().Snapshot()) {
        const CompactPeripheral c = r->toCompactPeripheral();
        const Peripheral copy = r->Snapshot();
        EXPECT_TRUE((c.Event == "add") || (c.Event == "remove"));
        EXPECT_EQ(copy.Event == "remove", copy.Status == std::optional<std::string>("UNAVAILABLE"));
      }
    }
  });
  std::this_thread::sleep_for(20ms);
  Peripherals().Remove(p->GetVidPid());
  p->MarkRemoved();
  std::this_thread::sleep_for(20ms);
  stop = true;
  reader.join();
}

// ---------------------------------------------------------------- ESC/POS

// Concatenates the pieces of a receipt.
std::string Bytes(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}
const std::string kInit = "\x1b\x40", kFeed1 = "\x1b\x64\x01", kFeed5 = "\x1b\x64\x05",
                  kFeed8 = "\x1b\x64\x08", kSize1 = "\x1d\x21\x10", kSize2 = "\x1d\x21\x20",
                  kSize3 = "\x1d\x21\x30", kCut = "\x0a\x1b\x69";

TEST(EscPosTest, PiecesAreTheCommandBytes) {
  Peripheral p;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {p.initPrint(), kInit},
      {p.feed(0), std::string("\x1b\x64\x00", 3)},
      {p.feed(1), kFeed1},
      {p.feed(9), "\x1b\x64\x09"},
      {p.feed(10), ""},  // "1B64010" does not decode: no bytes at all
      {p.feed(-1), ""},
      {p.setFontSize(1), kSize1},
      {p.setFontSize(2), kSize2},
      {p.setFontSize(3), kSize3},
      {p.setFontSize(7), kSize1},
      {p.cutPaper(), kCut},
      {p.println("abc"), "abc" + kFeed1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

TEST(EscPosTest, ActivationCodeReceipt) {
  PrintJobQueue queue(16);
  Peripheral().PrintTemplateActivationCode("A1B2-C3", queue);
  ASSERT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Pop().data, Bytes({kInit, kFeed5, kSize1, "Activation Code", kFeed1, kSize3,
                                     "A1B2-C3", kFeed1, kFeed8, kCut}));
}

TEST(EscPosTest, UnsupportedPeripheralReceipt) {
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
    PrintJobQueue queue(16);
    Record(c.type, "Till", "1a86", "7584")->PrintTemplateUnsupportedPeripheral(queue);
    ASSERT_EQ(queue.Size(), 1u);
    EXPECT_EQ(queue.Pop().data, Bytes({kInit, kFeed5, kSize2, "Non-supported device", kFeed1,
                                       kSize1, stars, kFeed1, c.label, kFeed1, rule, kFeed1, "Till",
                                       kFeed1, rule, kFeed1, "1a86:7584", kFeed8, kCut}))
        << c.type;
  }
}

// Names and codes with any bytes go in unchanged, as one contiguous piece:
// the pieces of the other lines stay exactly where they were.
TEST(EscPosTest, TextsWithAnyBytesGoInUnchanged) {
  const std::string odd[] = {"Kasse \"Süd\" #2", std::string("a\0b", 3), "\x1b\x40\x0a\r\t",
                             "%s %d {}", ""};
  const std::string stars(21, '*'), rule(21, '-');
  for (const auto& text : odd) {
    PrintJobQueue queue(16);
    auto p = Record("CASH_DRAWER", text, "1a86", "7584");
    p->PrintTemplateUnsupportedPeripheral(queue);
    EXPECT_EQ(queue.Pop().data, Bytes({kInit, kFeed5, kSize2, "Non-supported device", kFeed1,
                                       kSize1, stars, kFeed1, "Cash Drawer", kFeed1, rule, kFeed1,
                                       text, kFeed1, rule, kFeed1, "1a86:7584", kFeed8, kCut}));
    p->PrintTemplateActivationCode(text, queue);
    EXPECT_EQ(queue.Pop().data, Bytes({kInit, kFeed5, kSize1, "Activation Code", kFeed1, kSize3,
                                       text, kFeed1, kFeed8, kCut}));
  }
}

TEST(PrintQueueTest, TheSeventeenthJobWaitsForTheWorker) {
  PrintJobQueue& queue = PrintQueue();
  EXPECT_EQ(queue.capacity(), 16u);
  for (int i = 0; i < 16; ++i) Peripheral().PrintTemplateActivationCode(std::to_string(i), queue);
  std::atomic<bool> queued{false};
  std::thread sender([&] {
    Peripheral().PrintTemplateActivationCode("17th", queue);
    queued = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(queued) << "a full queue makes its sender wait";
  EXPECT_NE(queue.Pop().data.find("0"), std::string::npos);  // first in, first out
  sender.join();
  EXPECT_TRUE(queued);
  for (int i = 1; i < 16; ++i) (void)queue.Pop().data;
  EXPECT_NE(queue.Pop().data.find("17th"), std::string::npos);
  EXPECT_EQ(queue.Size(), 0u);
}

}  // namespace
}  // namespace peripheral
