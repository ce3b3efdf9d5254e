// The fixture of the end-to-end tests of a box with USB devices: the built
// daemon with the fake back end, the private broker and emulated devices.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peripheral/escpos.h"
#include "support/amqp_client.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/fake_backend.h"
#include "support/usb_emulation.h"

namespace usb_box {

using namespace std::chrono_literals;
using testing_support::AmqpClient;
using testing_support::Answer;
using testing_support::Daemon;
using testing_support::DaemonOptions;
using testing_support::Eventually;
using testing_support::FakeBackend;
using testing_support::RecordedRequest;
using testing_support::TempDir;
namespace emu = testing_support::usb;

constexpr auto kWait = 30s;

const char* const kCatalogue = R"(version: "1"
info: {title: Test shop}
cashdrawers:
  - {vidpid: "1a86:7584", name: Till drawer, supported: yes}
receiptPrinters:
  - {vidpid: "04b8:0202", name: Front printer, supported: yes}
regularPrinters:
  - {vidpid: "0416:5011", name: Old printer, supported: no}
)";

class UsbBox : public testing_support::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(backend_.Start().has_value());
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
    kavlo_id_ = UniqueQueue("box");
    backend_.On("POST", "/kavlos/" + kavlo_id_ + "/peripherals",
                Answer::Json(201, R"({"peripheralUid":"p"})"));
    dir_.Write(".env", "KAVLO_CORE_API_URL=" + backend_.BaseUrl() + "\n");
    dir_.Write("allowed_peripherals.yaml", kCatalogue);
  }

  void WriteEnrolledConfig(const std::string& peripherals = "") {
    dir_.Write("kavlo.conf", "KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=" +
                                 kavlo_id_ + "\nKAVLO_CONNECTION_STRING=" + broker().amqp_url() +
                                 "\nKAVLO_PERIPHERALS=" + peripherals + "\nKAVLO_TOKEN=tok-1\n");
  }

  // A box that is not enrolled yet: the back end creates it with the
  // activation code `code` and keeps its token call pending (nobody has
  // entered the code).
  void AnswerAsForAFreshBox(const std::string& code) {
    backend_.On("POST", "/kavlos",
                Answer::Json(200, R"({"activationCode":")" + code +
                                      R"(","deviceIdentifier":"dev-1","kavloUid":")" + kavlo_id_ +
                                      R"("})"));
    backend_.On("POST", "/kavlos/" + kavlo_id_,
                Answer::Json(400, R"({"error":"authorization_pending"})"));
  }

  // Starts the daemon; `extra` adds to or overrides its environment.
  void Run(const std::map<std::string, std::string>& extra = {}) {
    auto env = bed_.ChildEnvironment();
    env["KAVLO_CHECK_INTERVAL_MS"] = "200";
    env["KAVLO_USB_POLL_MS"] = "100";
    env["KAVLO_RETRY_DELAY_MS"] = "300";
    for (const auto& [name, value] : extra) env[name] = value;
    daemon_ =
        std::make_unique<Daemon>(DaemonOptions{.args = {"-v"}, .env = env, .workdir = dir_.path()});
  }

  // Starts an enrolled box whose receipt printer is plugged in and already
  // registered; returns the printer.
  emu::EmulatedDevice& RunWithRegisteredPrinter(
      const std::map<std::string, std::string>& extra = {}) {
    WriteEnrolledConfig("04b80202");
    backend_.On("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue("04b8:0202"),
                Answer::Json(200, "{}"));
    auto& printer = bed_.Plug(emu::ReceiptPrinter());
    Run(extra);
    return printer;
  }

  // The daemon's threads, as /proc lists them.
  std::size_t Threads() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(daemon_->pid()) + "/task")) {
      ++n;
    }
    return n;
  }
  std::string Queue(const std::string& vidpid) const {
    return kavlo_id_ + "-" + vidpid.substr(0, 4) + "-" + vidpid.substr(5, 4);
  }
  bool Served(const std::string& queue) {
    return daemon_->WaitFor("Open queue: " + queue + "\n", kWait);
  }
  std::vector<RecordedRequest> Updates(const std::string& vidpid) const {
    return backend_.Requests("PUT", "/kavlos/" + kavlo_id_ + "/peripherals/" + Queue(vidpid));
  }

  // Declared first so that it goes last: the daemon is stopped before.
  emu::Testbed bed_;
  FakeBackend backend_;
  TempDir dir_;
  std::string kavlo_id_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace usb_box
