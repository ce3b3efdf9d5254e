// The polling monitor against emulated devices: what it registers, what it
// hands over, in which order, and what it logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/shared_value.h"
#include "discovery/monitor.h"
#include "support/log_capture.h"
#include "support/usb_emulation.h"

namespace {

using namespace std::chrono_literals;
using discovery::Monitor;
using discovery::MonitorItem;
using peripheral::Peripheral;
using testing_support::LogCapture;
namespace emu = testing_support::usb;

// Short, so that a test sees several passes in a second or two.
constexpr auto kInterval = 150ms;
// Long enough for a pass on a loaded machine (under a sanitizer).
constexpr auto kWait = 10s;

emu::DeviceModel WithIds(emu::DeviceModel model, std::uint16_t vendor, std::uint16_t product) {
  model.vendor = vendor;
  model.product = product;
  return model;
}

discovery::AllowedPeripherals Catalogue() {
  discovery::AllowedPeripherals c;
  c.Cashdrawers = {{"1a86:7584", "Till drawer", true}};
  c.ReceiptPrinters = {{"04b8:0202", "Front printer", true}, {"0416:5011", "Old printer", false}};
  return c;
}

class MonitorTest : public ::testing::Test {
 protected:
  void Start(const std::string& kavloId = "k7", std::chrono::milliseconds interval = kInterval) {
    kavlo::Config config;
    config.KavloId = kavloId;
    config_.Store(config);
    monitor_ = std::make_unique<Monitor>(Catalogue(), config_, interval);
  }
  void SetKavloId(const std::string& id) {
    kavlo::Config config;
    config.KavloId = id;
    config_.Store(config);
  }

  // The next item the monitor hands over, or nothing within `timeout`.
  std::optional<MonitorItem> Next(std::chrono::milliseconds timeout = kWait) {
    return monitor_->Events().PopFor(timeout);
  }
  std::shared_ptr<Peripheral> NextRecord() {
    auto item = Next();
    if (!item) {
      ADD_FAILURE() << "no event; log:\n" << LogCapture::All();
      return nullptr;
    }
    if (auto* err = std::get_if<common::Error>(&*item)) {
      ADD_FAILURE() << "error instead of an event: " << err->text();
      return nullptr;
    }
    return std::get<std::shared_ptr<Peripheral>>(*item);
  }
  // Nothing handed over during a few passes.
  void ExpectQuiet() {
    auto item = Next(kInterval * 5);
    EXPECT_FALSE(item) << "unexpected hand-over";
  }
  bool WaitForLog(const std::string& text, int times) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (LogCapture::Count(text) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Declared in this order so that the monitor (and its USB context) goes
  // before the testbed.
  emu::Testbed bed_;
  LogCapture log_;
  common::SharedValue<kavlo::Config> config_;
  std::unique_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, AnnouncesAnArrivalOnceAndItsRemovalWithTheSameRecord) {
  bed_.Plug(emu::ReceiptPrinter());
  auto& old = bed_.Plug(WithIds(emu::ReceiptPrinter(), 0x0416, 0x5011));
  Start();

  auto first = NextRecord();
  auto second = NextRecord();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(LogCapture::Count("start peripheral monitoring"), 1);
  if (first->GetVidPid() != "04b8:0202") std::swap(first, second);
  ASSERT_EQ(first->GetVidPid(), "04b8:0202");
  const Peripheral a = first->Snapshot();
  EXPECT_EQ(a.Event, "add");
  EXPECT_EQ(a.KavloUid, "k7");
  EXPECT_EQ(a.PeripheralUid, "k7-04b8-0202");
  EXPECT_EQ(a.VendorId, "04b8");
  EXPECT_EQ(a.ProductId, "0202");
  EXPECT_EQ(a.Type, "RECEIPT_PRINTER");
  EXPECT_EQ(a.Status, std::optional<std::string>("AVAILABLE"));
  EXPECT_EQ(a.Name, "Front printer");
  EXPECT_TRUE(a.Supported);
  EXPECT_EQ(peripheral::Peripherals().Find("04b8:0202"), first);
  // A listed but unsupported device is registered and announced all the same.
  EXPECT_EQ(second->GetVidPid(), "0416:5011");
  EXPECT_FALSE(second->Snapshot().Supported);
  EXPECT_TRUE(second->IsConnected());
  ExpectQuiet();

  bed_.Unplug(old);
  auto removed = NextRecord();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed, second) << "not the record that was added";
  EXPECT_EQ(removed->Snapshot().Event, "remove");
  EXPECT_EQ(removed->Snapshot().Status, std::optional<std::string>("UNAVAILABLE"));
  EXPECT_TRUE(removed->Device->Closed());
  EXPECT_FALSE(removed->IsConnected());
  EXPECT_TRUE(first->IsConnected());
  ExpectQuiet();
}

TEST_F(MonitorTest, WithoutAKavloIdNothingIsRegisteredOrAnnounced) {
  auto& drawer = bed_.Plug(emu::CashDrawer());
  bed_.Plug(emu::ReceiptPrinter());
  Start("");
  ExpectQuiet();
  EXPECT_FALSE(peripheral::Peripherals().Contains("1a86:7584"));
  // Opened and closed again on every pass, never kept.
  EXPECT_EQ(drawer.Claims(), 0);

  SetKavloId("k9");
  auto a = NextRecord();
  auto b = NextRecord();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Snapshot().KavloUid, "k9");
  EXPECT_EQ(b->Snapshot().PeripheralUid, "k9-" + b->VendorId + "-" + b->ProductId);
}

TEST_F(MonitorTest, LogsUnlistedDevicesEveryPassAndPassesOverOtherClasses) {
  bed_.Plug(emu::UnlistedDevice());
  bed_.Plug(emu::Hub());
  bed_.Plug(WithIds(emu::Hub(), 0x04b8, 0x0202));  // listed ids, but a hub
  Start();
  const auto keyboard = emu::UnlistedDevice();
  const std::string unlisted = "vidpid " +
                               peripheral::usb::VidPid(keyboard.vendor, keyboard.product) +
                               " not found in allowed_peripheral.yaml\n";
  ASSERT_TRUE(WaitForLog(unlisted, 3)) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count("not found in allowed_peripheral.yaml"), LogCapture::Count(unlisted))
      << LogCapture::All();
  ExpectQuiet();
}

TEST_F(MonitorTest, OrderInAPassIsArrivalsThenRemovals) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  // A long interval, so that both changes below fall within one sleep.
  Start("k7", 2s);
  auto added = NextRecord();
  ASSERT_TRUE(added);
  std::this_thread::sleep_for(300ms);  // the rest of the first pass

  // Within one interval: the printer goes and a drawer comes.
  bed_.Unplug(printer);
  bed_.Plug(emu::CashDrawer());
  auto first = NextRecord();
  auto second = NextRecord();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->GetVidPid(), "1a86:7584");
  EXPECT_EQ(first->Snapshot().Event, "add");
  EXPECT_EQ(second, added);
  EXPECT_EQ(second->Snapshot().Event, "remove");
}

TEST_F(MonitorTest, ADeviceReplacedWithinOneIntervalGetsAFreshRecord) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  Start();
  auto old = NextRecord();
  ASSERT_TRUE(old);

  bed_.Unplug(printer);
  auto& again = bed_.Plug(emu::ReceiptPrinter());
  auto removed = NextRecord();
  auto added = NextRecord();
  ASSERT_TRUE(removed && added);
  EXPECT_EQ(removed, old);
  EXPECT_EQ(removed->Snapshot().Event, "remove");
  EXPECT_EQ(added->Snapshot().Event, "add");
  EXPECT_NE(added, old);
  // The new record's handle reaches the device that is plugged in now.
  auto printed = added->Print("hello");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(again.Written(), "hello");
}

TEST_F(MonitorTest, TwoIdenticalDevicesShareOneEntryUntilBothAreGone) {
  auto& one = bed_.Plug(emu::ReceiptPrinter());
  auto& two = bed_.Plug(emu::ReceiptPrinter());
  Start();
  auto record = NextRecord();
  ASSERT_TRUE(record);
  ExpectQuiet();

  // Whichever goes first, the registry keeps a record whose handle reaches a
  // printer that is still there.
  bed_.Unplug(one);
  std::this_thread::sleep_for(kInterval * 3);
  while (auto item = Next(kInterval * 3)) {
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Peripheral>>(*item));
  }
  auto current = peripheral::Peripherals().Find("04b8:0202");
  ASSERT_TRUE(current);
  auto printed = current->Print("still here");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(two.Written(), "still here");

  bed_.Unplug(two);
  auto removed = NextRecord();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Snapshot().Event, "remove");
  EXPECT_FALSE(peripheral::Peripherals().Contains("04b8:0202"));
}

// A catalogue that cannot be read or decoded ends the process before any
// monitoring starts, saying why.
TEST(PeripheralQueueDeathTest, EndsTheProcessOnABadCatalogue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* content;  // null: no file
    const char* pattern;
  };
  const Case cases[] = {
      {nullptr, "read allowed_peripherals.yaml: No such file or directory"},
      {"receiptPrinters:\n  - {vidpid: \"04b8:0202\", supported: maybe}\n",
       "supported.*\n.*supported"},  // logged, then logged again as the fatal message
  };
  for (const auto& c : cases) {
    char dir[] = "/tmp/kavlo-catalogue.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/allowed_peripherals.yaml";
    if (c.content != nullptr) {
      FILE* f = std::fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.content, f);
      std::fclose(f);
    }
    EXPECT_EXIT(
        {
          if (::chdir(dir) != 0) std::_Exit(99);
          common::SharedValue<kavlo::Config> config;
          discovery::PeripheralQueue(100ms, config);
          std::_Exit(98);
        },
        ::testing::ExitedWithCode(1), c.pattern);
    std::remove(file.c_str());
    ::rmdir(dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::usb::EnsurePreloaded(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
