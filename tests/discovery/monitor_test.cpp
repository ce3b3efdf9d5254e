// The polling monitor against emulated devices: what it registers, what it
// hands over, in which order, and what it logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "common/shared_value.h"
#include "common/thread_name.h"
#include "discovery/monitor.h"
#include "support/log_capture.h"
#include "support/usb_emulation.h"

namespace {

using namespace std::chrono_literals;
using discovery::Monitor;
using discovery::PeripheralEvent;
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
  // `deviceEvents` false: the monitor polls only, for the tests of what one
  // pass does.
  void Start(const std::string& kavloId = "k7", std::chrono::milliseconds interval = kInterval,
             bool deviceEvents = true) {
    kavlo::Config config;
    config.KavloId = kavloId;
    config_.Store(config);
    auto started =
        Monitor::Start(Catalogue(), config_, interval, peripheral::Peripherals(), deviceEvents);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    monitor_ = std::move(*started);
  }
  void SetKavloId(const std::string& id) {
    kavlo::Config config;
    config.KavloId = id;
    config_.Store(config);
  }

  // The next event the monitor hands over, or nothing within `timeout`.
  std::optional<PeripheralEvent> Next(std::chrono::milliseconds timeout = kWait) {
    return monitor_->Events().PopFor(timeout);
  }
  std::optional<PeripheralEvent> NextEvent() {
    auto event = Next();
    if (!event) ADD_FAILURE() << "no event; log:\n" << LogCapture::All();
    return event;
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
  // Waits for `n` more passes, seen by the line every pass logs for an
  // unlisted device (the test plugs one in).
  bool WaitForPasses(int n) {
    return WaitForLog(kUnlistedLine, LogCapture::Count(kUnlistedLine) + n);
  }
  static constexpr const char* kUnlistedLine =
      "vidpid 046d:c31c not found in allowed_peripheral.yaml\n";

  // Waits until the worker has slept through `quiet` without waking: it is in
  // the wait between two passes, as a pass sleeps only briefly (on the
  // devices' answers) once nothing is left to hand over.
  bool WaitBetweenPasses(std::chrono::milliseconds quiet) {
    std::optional<long> before;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<long> now = WorkerSleeps();
      if (now && before && *now == *before) return true;
      before = now;
      std::this_thread::sleep_for(quiet);
    }
    return false;
  }
  // How often the worker has gone to sleep so far, when it sleeps now
  // (/proc); nothing while it runs or cannot be found.
  static std::optional<long> WorkerSleeps() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != common::kUsbMonitorThread) continue;
      std::ifstream status(task.path() / "status");
      bool sleeping = false;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) sleeping = line.find("S (sleeping)") != std::string::npos;
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 && sleeping) {
          return std::stol(line.substr(24));
        }
      }
    }
    return std::nullopt;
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

  auto first = NextEvent();
  auto second = NextEvent();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(LogCapture::Count("start peripheral monitoring"), 1);
  if (first->record.GetVidPid() != "04b8:0202") std::swap(first, second);
  ASSERT_EQ(first->record.GetVidPid(), "04b8:0202");
  EXPECT_EQ(first->Event, "add");
  EXPECT_EQ(first->Status(), "AVAILABLE");
  const Peripheral& a = first->record;
  EXPECT_EQ(a.KavloUid, "k7");
  EXPECT_EQ(a.Uid(), "k7-04b8-0202");
  EXPECT_EQ(a.VendorId, "04b8");
  EXPECT_EQ(a.ProductId, "0202");
  EXPECT_EQ(a.Type, "RECEIPT_PRINTER");
  EXPECT_EQ(a.Name, "Front printer");
  EXPECT_TRUE(a.Supported);
  const auto registered = peripheral::Peripherals().Find("04b8:0202");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->Record(), a) << "the event's record is not the registry's";
  // A listed but unsupported device is registered and announced all the same.
  EXPECT_EQ(second->Event, "add");
  EXPECT_EQ(second->record.GetVidPid(), "0416:5011");
  EXPECT_FALSE(second->record.Supported);
  const auto shared = peripheral::Peripherals().Find("0416:5011");
  ASSERT_TRUE(shared);
  ExpectQuiet();

  bed_.Unplug(old);
  auto removed = NextEvent();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Event, "remove");
  EXPECT_EQ(removed->Status(), "UNAVAILABLE");
  EXPECT_EQ(removed->record, second->record) << "not the record that was added";
  EXPECT_TRUE(shared->Closed());
  EXPECT_FALSE(peripheral::Peripherals().Contains("0416:5011"));
  EXPECT_TRUE(peripheral::Peripherals().Contains("04b8:0202"));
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
  auto a = NextEvent();
  auto b = NextEvent();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->record.KavloUid, "k9");
  EXPECT_EQ(b->record.Uid(), "k9-" + b->record.VendorId + "-" + b->record.ProductId);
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

// The kernel's device events start passes at once, and a burst of them
// (a cable flapping at 50 events a second) a bounded number: the interval
// here is a minute.
TEST_F(MonitorTest, DeviceEventsStartPassesAtOnceAndABurstABoundedNumber) {
  bed_.Plug(emu::UnlistedDevice());  // its line counts the passes
  Start("k7", 60s);
  ASSERT_TRUE(WaitForLog(kUnlistedLine, 1)) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count("USB device events cannot be received"), 0) << LogCapture::All();

  auto* drawer = &bed_.Plug(emu::CashDrawer());
  auto added = NextEvent();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Event, peripheral::kEventAdd);
  bed_.Unplug(*drawer);
  auto removed = NextEvent();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Event, peripheral::kEventRemove);

  // Twelve plugs and unplugs in a quarter of a second (few enough for the
  // emulation, whose preload library allows some fifty failed opens of a
  // vanished node per process); the monitor hands every change over as it
  // finds it.
  std::atomic<bool> flapping = true;
  std::thread taker([&] {
    while (flapping || Next(500ms)) {
      (void)Next(20ms);
    }
  });
  const int before = LogCapture::Count(kUnlistedLine);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    drawer = &bed_.Plug(emu::CashDrawer());
    std::this_thread::sleep_for(10ms);
    bed_.Unplug(*drawer);
    std::this_thread::sleep_for(10ms);
  }
  const auto flapped = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(500ms);  // the passes for the last events
  flapping = false;
  taker.join();
  const int passes = LogCapture::Count(kUnlistedLine) - before;
  std::printf("%d passes for 24 events in %lld ms\n", passes,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(flapped).count()));
  EXPECT_GE(passes, 1);
  // At most one pass per 100 ms while they come, and the follow-up ones.
  EXPECT_LE(passes, (flapped + 500ms) / 100ms + 2) << LogCapture::All();
  EXPECT_FALSE(peripheral::Peripherals().Contains("1a86:7584"));
}

TEST_F(MonitorTest, OrderInAPassIsArrivalsThenRemovals) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  // A long interval and no device events, so that both changes below fall
  // within one sleep.
  Start("k7", 2s, false);
  auto added = NextEvent();
  ASSERT_TRUE(added);
  // The rest of the first pass, which would see the printer go before the
  // drawer comes.
  ASSERT_TRUE(WaitBetweenPasses(200ms));

  // Within one interval: the printer goes and a drawer comes.
  bed_.Unplug(printer);
  bed_.Plug(emu::CashDrawer());
  auto first = NextEvent();
  auto second = NextEvent();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->record.GetVidPid(), "1a86:7584");
  EXPECT_EQ(first->Event, "add");
  EXPECT_EQ(second->record, added->record);
  EXPECT_EQ(second->Event, "remove");
}

// Switched off and on between two passes: the next pass hands over the
// removal and the arrival both, and the new driver reaches the new device.
TEST_F(MonitorTest, ADeviceReplacedWithinOneIntervalIsServedAgainAfterOnePass) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  bed_.Plug(emu::UnlistedDevice());  // its line marks each pass
  // A long interval and no device events, so that the unplug and the plug
  // fall within one sleep.
  Start("k7", 2s, false);
  auto old = NextEvent();
  ASSERT_TRUE(old);
  const auto oldDriver = peripheral::Peripherals().Find("04b8:0202");
  ASSERT_TRUE(oldDriver);
  ASSERT_TRUE(WaitBetweenPasses(200ms));

  bed_.Unplug(printer);
  auto& again = bed_.Plug(emu::ReceiptPrinter());
  auto removed = NextEvent();
  ASSERT_TRUE(removed);
  const int passAtRemoval = LogCapture::Count(kUnlistedLine);
  auto added = NextEvent();
  ASSERT_TRUE(added);
  EXPECT_EQ(LogCapture::Count(kUnlistedLine), passAtRemoval) << "not in the same pass";
  EXPECT_EQ(removed->Event, "remove");
  EXPECT_EQ(added->Event, "add");
  EXPECT_EQ(added->record, old->record);
  EXPECT_TRUE(oldDriver->Closed());
  const auto fresh = peripheral::Peripherals().Find("04b8:0202");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, oldDriver);
  // The new driver's handle reaches the device that is plugged in now.
  auto printed = fresh->Print("hello");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(again.Written(), "hello");
}

// A request that finds the device gone makes the monitor look at the bus at
// once, not after its interval.
TEST_F(MonitorTest, ADriverThatFindsItsDeviceGoneWakesTheMonitor) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  // Without the device events, which would find the printer gone first.
  Start("k7", 60s, false);
  ASSERT_TRUE(NextEvent());
  ASSERT_TRUE(WaitBetweenPasses(200ms));
  const auto driver = peripheral::Peripherals().Find("04b8:0202");
  ASSERT_TRUE(driver);
  bed_.Unplug(printer);
  auto printed = driver->Print("lost");
  ASSERT_FALSE(printed);
  EXPECT_TRUE(driver->Gone()) << printed.error().text();
  auto removed = NextEvent();  // within kWait, far less than the interval
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Event, "remove");
}

TEST_F(MonitorTest, TwoIdenticalDevicesShareOneEntryUntilBothAreGone) {
  auto& one = bed_.Plug(emu::ReceiptPrinter());
  auto& two = bed_.Plug(emu::ReceiptPrinter());
  bed_.Plug(emu::UnlistedDevice());  // its line marks each pass
  Start();
  auto record = NextEvent();
  ASSERT_TRUE(record);
  ExpectQuiet();

  // Whichever goes first, the registry keeps a record whose handle reaches a
  // printer that is still there. When the registered one went, one pass
  // hands its removal over and the next the other printer's arrival; the
  // passes are counted from one that begins after the unplug, and what they
  // hand over is taken meanwhile.
  bed_.Unplug(one);
  const int passes = LogCapture::Count(kUnlistedLine);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (LogCapture::Count(kUnlistedLine) < passes + 4 &&
         std::chrono::steady_clock::now() < deadline) {
    (void)Next(kInterval);
  }
  ASSERT_GE(LogCapture::Count(kUnlistedLine), passes + 4) << LogCapture::All();
  auto current = peripheral::Peripherals().Find("04b8:0202");
  ASSERT_TRUE(current);
  auto printed = current->Print("still here");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(two.Written(), "still here");

  bed_.Unplug(two);
  auto removed = NextEvent();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Event, "remove");
  EXPECT_FALSE(peripheral::Peripherals().Contains("04b8:0202"));
}

// The line the monitor logs for a catalogue device that cannot be opened.
std::string Unopenable(const emu::EmulatedDevice& device) {
  return "vidpid " + device.VidPid() + " (bus 1 device " + std::to_string(device.Address()) +
         ") cannot be opened: LIBUSB_ERROR_IO\n";
}

TEST_F(MonitorTest, AnUnopenableDeviceIsLoggedOnceAndSkippedWhileTheOthersAreServed) {
  auto& printer = bed_.Plug(emu::ReceiptPrinter());
  auto& drawer = bed_.Plug(emu::CashDrawer());
  auto& spare = bed_.Plug(WithIds(emu::ReceiptPrinter(), 0x0416, 0x5011));
  bed_.Plug(emu::UnlistedDevice());  // its line marks each pass
  bed_.SetOpenable(drawer, false);
  // Every pass fails to open the drawer once, and umockdev's preload library
  // gives up after about fifty failed opens: passes further apart keep the
  // count well below that on a machine slowed by other work.
  Start("k7", kInterval * 3);

  auto a = NextEvent();
  auto b = NextEvent();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Event, "add");
  EXPECT_EQ(b->Event, "add");
  EXPECT_NE(a->record.GetVidPid(), "1a86:7584");
  EXPECT_NE(b->record.GetVidPid(), "1a86:7584");
  ASSERT_TRUE(WaitForLog(Unopenable(drawer), 1)) << LogCapture::All();
  ASSERT_TRUE(WaitForPasses(4)) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count(Unopenable(drawer)), 1) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count("cannot be"), 1) << LogCapture::All();
  EXPECT_FALSE(peripheral::Peripherals().Contains("1a86:7584"));
  ExpectQuiet();
  // The printer beside it is served.
  const auto served = peripheral::Peripherals().Find("04b8:0202");
  ASSERT_TRUE(served);
  auto printed = served->Print("beside");
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(printer.Written(), "beside");

  // Plugged in again (a new address) and still unopenable: logged once more.
  // The spare's removal holds the monitor in its hand-over while the drawer
  // is replaced, so that no pass sees the new drawer before its node is made
  // unopenable.
  bed_.Unplug(spare);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (monitor_->Events().Size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(monitor_->Events().Size(), 1u) << "the spare's removal was not offered";
  bed_.Unplug(drawer);
  auto& again = bed_.Plug(emu::CashDrawer());
  bed_.SetOpenable(again, false);
  auto removed = NextEvent();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Event, "remove");
  EXPECT_EQ(removed->record.GetVidPid(), "0416:5011");
  ASSERT_TRUE(WaitForLog(Unopenable(again), 1)) << LogCapture::All();
  ASSERT_TRUE(WaitForPasses(4)) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count(Unopenable(again)), 1) << LogCapture::All();
  EXPECT_EQ(LogCapture::Count(Unopenable(drawer)), 1) << LogCapture::All();
  ExpectQuiet();

  // Once it can be opened, it is added like any other.
  bed_.SetOpenable(again, true);
  auto added = NextEvent();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Event, "add");
  EXPECT_EQ(added->record.GetVidPid(), "1a86:7584");
  again.QueueInPacket(std::string("\x80", 1));
  const auto drawerNow = peripheral::Peripherals().Find("1a86:7584");
  ASSERT_TRUE(drawerNow);
  auto status = drawerNow->CashDrawerStatus();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, "open");
}

TEST_F(MonitorTest, TheWorkerIsNamedForTheTaskList) {
  bed_.Plug(emu::ReceiptPrinter());
  Start();
  ASSERT_TRUE(NextEvent());
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "usb-monitor"), names.end())
      << ::testing::PrintToString(names);
}

// A catalogue that cannot be read or decoded is an error that says why,
// before any monitoring starts (the daemon then ends with status 1).
TEST(LoadCatalogue, SaysWhyACatalogueCannotBeUsed) {
  struct Case {
    const char* content;  // null: no file
    const char* error;
    int logged;  // how often the error is logged
  };
  const Case cases[] = {
      {nullptr, "read allowed_peripherals.yaml: No such file or directory", 1},
      {"receiptPrinters:\n  - {vidpid: \"04b8:0202\", supported: maybe}\n", "supported", 2},
  };
  const auto home = std::filesystem::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    char dir[] = "/tmp/kavlo-catalogue.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::filesystem::current_path(dir);
    if (c.content != nullptr) std::ofstream("allowed_peripherals.yaml") << c.content;
    const LogCapture log;
    const auto loaded = discovery::LoadCatalogue();
    std::filesystem::current_path(home);
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(loaded.has_value());
    const std::string why = loaded.error().text();
    EXPECT_NE(why.find(c.error), std::string::npos) << why;
    EXPECT_EQ(LogCapture::Count(why + "\n"), c.logged) << LogCapture::All();
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::usb::EnsurePreloaded(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
