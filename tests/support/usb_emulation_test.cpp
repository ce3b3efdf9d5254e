// The USB emulation seen through raw libusb, as the daemon's code sees it:
// enumeration, claim, asynchronous transfers completed by an event thread,
// time-outs, unplug and replug, and a child process seeing the devices.
#include "support/usb_emulation.h"

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>
#include <set>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::usb::DeviceModel;
using testing_support::usb::EmulatedDevice;
using testing_support::usb::Testbed;

// Bounds every wait for an emulated transfer: they complete in
// milliseconds, the rest is room for a loaded machine and sanitizers.
constexpr auto kTransferDeadline = 10s;
// libusb's own time-out for transfers that must end by timing out.
constexpr unsigned kShortTimeoutMs = 200;

// A libusb context with a thread handling its events, as the daemon runs it.
class Usb {
 public:
  Usb() {
    if (int r = libusb_init(&ctx_); r != 0) {
      throw std::runtime_error(std::string("libusb_init: ") + libusb_error_name(r));
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        timeval tv{0, 100'000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
  }
  ~Usb() {
    stop_ = true;
    thread_.join();
    libusb_exit(ctx_);
  }
  libusb_context* ctx() const { return ctx_; }

  // The vid:pid of every listed device.
  std::vector<std::string> List() const {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    std::vector<std::string> out;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04x:%04x", d.idVendor, d.idProduct);
      out.push_back(buf);
    }
    libusb_free_device_list(list, 1);
    return out;
  }

 private:
  libusb_context* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One asynchronous bulk transfer and a way to wait for its end.
class Transfer {
 public:
  Transfer(libusb_device_handle* h, unsigned char endpoint, std::string bytes, unsigned timeout_ms)
      : buffer_(std::move(bytes)), transfer_(libusb_alloc_transfer(0)) {
    libusb_fill_bulk_transfer(transfer_, h, endpoint,
                              reinterpret_cast<unsigned char*>(buffer_.data()),
                              static_cast<int>(buffer_.size()), &Transfer::Done, this, timeout_ms);
  }
  // A control request reading up to `length` bytes; the buffer begins with
  // its setup packet.
  struct ControlIn {
    uint8_t request_type, request;
    uint16_t value, index, length;
  };
  Transfer(libusb_device_handle* h, ControlIn c)
      : buffer_(LIBUSB_CONTROL_SETUP_SIZE + c.length, '\0'), transfer_(libusb_alloc_transfer(0)) {
    auto* setup = reinterpret_cast<unsigned char*>(buffer_.data());
    libusb_fill_control_setup(setup, c.request_type, c.request, c.value, c.index, c.length);
    libusb_fill_control_transfer(transfer_, h, setup, &Transfer::Done, this, 0);
  }
  ~Transfer() { libusb_free_transfer(transfer_); }
  int Submit() { return libusb_submit_transfer(transfer_); }
  // The transfer's status once it has ended; nothing after the deadline.
  std::optional<libusb_transfer_status> Wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kTransferDeadline, [this] { return done_; })) return std::nullopt;
    return transfer_->status;
  }
  std::string Received() const {
    return buffer_.substr(0, static_cast<std::size_t>(transfer_->actual_length));
  }
  int Actual() const { return transfer_->actual_length; }
  // What a control request read, after its setup packet.
  std::string ControlData() const {
    return buffer_.substr(LIBUSB_CONTROL_SETUP_SIZE, static_cast<std::size_t>(Actual()));
  }

 private:
  static void LIBUSB_CALL Done(libusb_transfer* t) {
    auto* self = static_cast<Transfer*>(t->user_data);
    std::lock_guard lock(self->mutex_);
    self->done_ = true;
    self->cv_.notify_all();
  }
  std::string buffer_;
  libusb_transfer* transfer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A string descriptor as ASCII, read in the device's first language with
// asynchronous control transfers that the event thread completes, as the
// daemon reads its devices. libusb's synchronous helpers are not used beside
// an event thread: they poll their completion flag without a lock, which the
// thread sanitizer rightly reports as a race with the freeing of the transfer.
std::optional<std::string> ReadString(libusb_device_handle* h, uint8_t index) {
  auto get = [h](uint8_t i, uint16_t language) -> std::optional<std::string> {
    Transfer t(h, Transfer::ControlIn{LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                      static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | i), language,
                                      255});
    if (t.Submit() != 0 || t.Wait() != LIBUSB_TRANSFER_COMPLETED) return std::nullopt;
    const std::string d = t.ControlData();
    // bLength, bDescriptorType, then the UTF-16LE units.
    if (d.size() < 2 || static_cast<uint8_t>(d[1]) != LIBUSB_DT_STRING) return std::nullopt;
    return d.substr(2, std::min<std::size_t>(static_cast<uint8_t>(d[0]), d.size()) - 2);
  };
  const auto languages = get(0, 0);
  if (!languages || languages->size() < 2) return std::nullopt;
  const auto units = get(index, static_cast<uint16_t>(static_cast<uint8_t>((*languages)[0]) |
                                                      static_cast<uint8_t>((*languages)[1]) << 8));
  if (!units) return std::nullopt;
  std::string ascii;
  for (std::size_t i = 0; i + 1 < units->size(); i += 2) {
    ascii += (*units)[i + 1] == 0 ? (*units)[i] : '?';
  }
  return ascii;
}

class UsbEmulationTest : public ::testing::Test {
 protected:
  // Opens the device with this vid:pid and claims interface 0 as the daemon
  // does: auto-detach of the kernel driver, then claim.
  libusb_device_handle* OpenAndClaim(uint16_t vendor, uint16_t product) {
    libusb_device_handle* h = libusb_open_device_with_vid_pid(usb_->ctx(), vendor, product);
    if (h == nullptr) return nullptr;
    handles_.push_back(h);
    EXPECT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    return h;
  }
  void TearDown() override {
    for (auto* h : handles_) libusb_close(h);
    usb_.reset();
  }

  Testbed testbed_;  // before the first libusb_init, gone after libusb_exit
  std::unique_ptr<Usb> usb_ = std::make_unique<Usb>();
  std::vector<libusb_device_handle*> handles_;
};

TEST_F(UsbEmulationTest, EnumerationShowsEachDeviceWithItsDescriptors) {
  struct Case {
    DeviceModel model;
    uint8_t device_class, interface_class;
    std::vector<std::array<int, 3>> endpoints;  // address, attributes, max packet size
  };
  const std::vector<Case> cases = {
      {testing_support::usb::ReceiptPrinter(), 0, 7, {{0x01, 2, 64}, {0x81, 2, 64}}},
      {testing_support::usb::CashDrawer(), 0, 0xff, {{0x01, 2, 64}, {0x81, 2, 64}}},
      {testing_support::usb::UnlistedDevice(), 0, 3, {{0x81, 3, 8}}},
      {testing_support::usb::Hub(), 9, 9, {{0x81, 3, 4}}},
      {testing_support::usb::InOnlyDevice(0x1234, 0xabcd), 0, 0xff, {{0x81, 2, 64}}},
  };
  for (const Case& c : cases) testbed_.Plug(c.model);

  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(usb_->ctx(), &list);
  ASSERT_EQ(n, static_cast<ssize_t>(cases.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.product_name);
    libusb_device* dev = nullptr;
    libusb_device_descriptor d{};
    for (ssize_t i = 0; i < n && dev == nullptr; ++i) {
      libusb_get_device_descriptor(list[i], &d);
      if (d.idVendor == c.model.vendor && d.idProduct == c.model.product) dev = list[i];
    }
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(d.bDeviceClass, c.device_class);
    EXPECT_EQ(libusb_get_bus_number(dev), 1);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, c.interface_class);
    std::vector<std::array<int, 3>> endpoints;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes,
                           alt.endpoint[e].wMaxPacketSize});
    }
    EXPECT_EQ(endpoints, c.endpoints);
    libusb_free_config_descriptor(config);
  }
  libusb_free_device_list(list, 1);

  // The product string comes from the device itself, over the control endpoint.
  libusb_device_handle* h = libusb_open_device_with_vid_pid(usb_->ctx(), 0x04b8, 0x0202);
  ASSERT_NE(h, nullptr);
  handles_.push_back(h);
  libusb_device_descriptor d{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &d), 0);
  EXPECT_EQ(ReadString(h, d.iProduct), "Receipt printer");
}

TEST_F(UsbEmulationTest, PrinterRecordsWritesAndAnswersScriptedReads) {
  EmulatedDevice& printer = testbed_.Plug(testing_support::usb::ReceiptPrinter());
  libusb_device_handle* h = OpenAndClaim(0x04b8, 0x0202);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(printer.Claims(), 1);
  EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);

  const std::string receipt("\x1b@Total 12.50\n\x1dV\x00", 18);
  Transfer write(h, 0x01, receipt, 0);
  ASSERT_EQ(write.Submit(), 0);
  ASSERT_EQ(write.Wait(), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(write.Actual(), static_cast<int>(receipt.size()));

  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  Transfer big_write(h, 0x01, big, 0);
  ASSERT_EQ(big_write.Submit(), 0);
  ASSERT_EQ(big_write.Wait(), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_TRUE(printer.WaitForWritten(receipt.size() + big.size(), 0ms));
  EXPECT_EQ(printer.Written(), receipt + big);
  EXPECT_EQ(printer.Writes(), (std::vector<std::string>{receipt, big}));

  // A reply scripted before the read, then one after it: two reads in flight.
  printer.QueueInPacket("\x12");
  Transfer first(h, 0x81, std::string(64, '\0'), 0);
  Transfer second(h, 0x81, std::string(64, '\0'), 0);
  ASSERT_EQ(first.Submit(), 0);
  ASSERT_EQ(second.Submit(), 0);
  ASSERT_EQ(first.Wait(), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(first.Received(), "\x12");
  EXPECT_EQ(printer.OpenTransfers(), 1);
  printer.QueueInPacket("");
  ASSERT_EQ(second.Wait(), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(second.Actual(), 0);

  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  EXPECT_EQ(printer.Releases(), 1);
  EXPECT_EQ(printer.OpenTransfers(), 0);
}

TEST_F(UsbEmulationTest, TransfersTheDeviceDoesNotAnswerEndAsTheirTimeOutOrStall) {
  EmulatedDevice& drawer = testbed_.Plug(testing_support::usb::CashDrawer());
  libusb_device_handle* h = OpenAndClaim(0x1a86, 0x7584);
  ASSERT_NE(h, nullptr);

  Transfer silent_read(h, 0x81, std::string(64, '\0'), kShortTimeoutMs);
  ASSERT_EQ(silent_read.Submit(), 0);
  EXPECT_EQ(silent_read.Wait(), LIBUSB_TRANSFER_TIMED_OUT);

  drawer.HoldWrites(true);
  Transfer held_write(h, 0x01, "open", kShortTimeoutMs);
  ASSERT_EQ(held_write.Submit(), 0);
  EXPECT_EQ(held_write.Wait(), LIBUSB_TRANSFER_TIMED_OUT);
  EXPECT_EQ(drawer.Written(), "");

  Transfer waiting_write(h, 0x01, "late", 0);
  ASSERT_EQ(waiting_write.Submit(), 0);
  drawer.HoldWrites(false);
  EXPECT_EQ(waiting_write.Wait(), LIBUSB_TRANSFER_COMPLETED);

  drawer.StallNext();
  Transfer stalled_write(h, 0x01, "open", 0);
  ASSERT_EQ(stalled_write.Submit(), 0);
  EXPECT_EQ(stalled_write.Wait(), LIBUSB_TRANSFER_STALL);
  EXPECT_EQ(drawer.Written(), "late");
  EXPECT_EQ(drawer.OpenTransfers(), 0);
}

TEST_F(UsbEmulationTest, UnplugEndsPendingTransfersAndReplugShowsTheDeviceAgain) {
  EmulatedDevice& drawer = testbed_.Plug(testing_support::usb::CashDrawer());
  testbed_.Plug(testing_support::usb::ReceiptPrinter());
  libusb_device_handle* h = OpenAndClaim(0x1a86, 0x7584);
  ASSERT_NE(h, nullptr);
  Transfer pending(h, 0x81, std::string(64, '\0'), 0);
  ASSERT_EQ(pending.Submit(), 0);

  testbed_.Unplug(drawer);
  auto status = pending.Wait();
  ASSERT_TRUE(status.has_value()) << "the pending read hung after unplug";
  EXPECT_EQ(*status, LIBUSB_TRANSFER_NO_DEVICE);
  Transfer after(h, 0x01, "x", 0);
  EXPECT_EQ(after.Submit(), LIBUSB_ERROR_NO_DEVICE);

  // The device watcher takes the "remove" event on its own thread.
  auto listed = [&](const std::string& vidpid) {
    auto all = usb_->List();
    return std::count(all.begin(), all.end(), vidpid);
  };
  auto deadline = std::chrono::steady_clock::now() + kTransferDeadline;
  while (listed("1a86:7584") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(listed("1a86:7584"), 0);
  EXPECT_EQ(listed("04b8:0202"), 1);

  EmulatedDevice& again = testbed_.Plug(testing_support::usb::CashDrawer());
  EXPECT_NE(again.Address(), drawer.Address());
  while (listed("1a86:7584") != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(listed("1a86:7584"), 1);
  libusb_device_handle* h2 = OpenAndClaim(0x1a86, 0x7584);
  ASSERT_NE(h2, nullptr);
  Transfer write(h2, 0x01, "open", 0);
  ASSERT_EQ(write.Submit(), 0);
  EXPECT_EQ(write.Wait(), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(again.Written(), "open");
}

TEST_F(UsbEmulationTest, AddressesGoRoundAndAReusedOneReachesTheNewDevice) {
  // A printer switched off every night for months: far more plugs than the
  // bus has addresses.
  EmulatedDevice& kept = testbed_.Plug(testing_support::usb::ReceiptPrinter());
  std::set<int> seen;
  EmulatedDevice* drawer = nullptr;
  for (int i = 0; i < 130; ++i) {
    if (drawer != nullptr) testbed_.Unplug(*drawer);
    drawer = &testbed_.Plug(testing_support::usb::CashDrawer());
    // umockdev sends each uevent without waiting, and a datagram socket
    // queues only ten: a listing takes libusb's pending ones, as the
    // daemon's polls do, where a loaded machine's hotplug thread might lag
    // and umockdev would abort on the full queue.
    usb_->List();
    EXPECT_NE(drawer->Address(), kept.Address()) << "an address in use was given again";
    seen.insert(drawer->Address());
  }
  EXPECT_EQ(seen.size(), 125u);  // 2 to 127 but the printer's
  auto deadline = std::chrono::steady_clock::now() + kTransferDeadline;
  libusb_device_handle* h = nullptr;
  while (h == nullptr && std::chrono::steady_clock::now() < deadline) {
    h = OpenAndClaim(0x1a86, 0x7584);
    if (h == nullptr) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(h, nullptr);
  Transfer write(h, 0x01, "open", 0);
  ASSERT_EQ(write.Submit(), 0);
  EXPECT_EQ(write.Wait(), LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(drawer->Written(), "open");
}

// Runs a shell command with only PATH and the testbed's environment; its
// output, or a failure saying how it ended.
std::string RunChild(const Testbed& testbed, const std::string& command) {
  std::string line = "env -i PATH=/usr/bin:/bin";
  for (const auto& [k, v] : testbed.ChildEnvironment()) line += " " + k + "='" + v + "'";
  line += " " + command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + line);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (int status = ::pclose(p); status != 0) {
    ADD_FAILURE() << line << " ended with status " << status << ":\n" << out;
  }
  return out;
}

TEST_F(UsbEmulationTest, ChildProcessSeesTheDevicesAndTalksToThem) {
  testbed_.Plug(testing_support::usb::ReceiptPrinter());
  testbed_.Plug(testing_support::usb::ReceiptPrinter());
  std::string listed = RunChild(testbed_, "lsusb");
  EXPECT_NE(listed.find("Bus 001 Device 002: ID 04b8:0202"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Bus 001 Device 003: ID 04b8:0202"), std::string::npos) << listed;
  // -v opens the device and asks it for its product string and status over
  // the control endpoint: the child's ioctls are answered here.
  std::string verbose = RunChild(testbed_, "lsusb -v -s 1:2");
  EXPECT_NE(verbose.find("2 Receipt printer\n"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("Device Status:     0x0000"), std::string::npos) << verbose;
}

// A node made unopenable fails every open, here and in a child, while the
// device stays listed; made openable again, it opens as before.
TEST_F(UsbEmulationTest, AnUnopenableNodeFailsTheOpenHereAndInAChild) {
  EmulatedDevice& printer = testbed_.Plug(testing_support::usb::ReceiptPrinter());
  testbed_.SetOpenable(printer, false);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(usb_->ctx(), &list), 1);
  libusb_device_handle* h = nullptr;
  EXPECT_EQ(libusb_open(list[0], &h), LIBUSB_ERROR_IO);
  std::string child = RunChild(testbed_, "lsusb -v -s 1:2");
  // lsusb says so, and lists what it reads without opening the node.
  EXPECT_NE(child.find("Couldn't open device"), std::string::npos) << child;
  EXPECT_EQ(child.find("Device Status:"), std::string::npos) << child;

  testbed_.SetOpenable(printer, true);
  ASSERT_EQ(libusb_open(list[0], &h), 0);
  handles_.push_back(h);
  libusb_free_device_list(list, 1);
  child = RunChild(testbed_, "lsusb -v -s 1:2");
  EXPECT_EQ(child.find("Couldn't open device"), std::string::npos) << child;
  EXPECT_NE(child.find("Device Status:     0x0000"), std::string::npos) << child;

  // Unplugged while unopenable, it leaves the bus like any other.
  testbed_.SetOpenable(printer, false);
  testbed_.Unplug(printer);
  auto deadline = std::chrono::steady_clock::now() + kTransferDeadline;
  while (!usb_->List().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(usb_->List().empty());
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::usb::EnsurePreloaded(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
