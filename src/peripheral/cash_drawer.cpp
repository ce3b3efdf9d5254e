/*
 * Routes a request to a printer or a cash drawer and carries out the drawer's part. Action first
 * asks NeedsDevice, then picks the method; opening writes a command to the device, while status
 * only reads from it. Failures of either transfer are returned with their own error.
 */
#include <fmt/format.h>

#include "common/logger.h"
#include "peripheral/peripheral.h"

namespace peripheral {

namespace {

// The drawer's open command: ^HH.
constexpr std::string_view kOpenCommand = "\x5e\x48\x48";
// The first byte of the drawer's status packet.
constexpr unsigned char kStatusClosed = 0x00;
constexpr unsigned char kStatusOpen = 0x80;

}  // namespace

bool NeedsDevice(const Peripheral& record, const std::string& request) {
  if (record.isCashDrawer()) return request == "open" || request == "status";
  return record.isPrinter();
}

common::Result<std::string> Driver::Action(const std::string& request) {
  // A request that needs no device succeeds with an empty text instead of failing.
  if (!NeedsDevice(record_, request)) return std::string();
  if (record_.isPrinter()) return Print(request);
  if (request == "open") return CashDrawerOpen();
  // What is left here is a drawer asked for "status", since NeedsDevice has turned other drawer
  // requests away.
  return CashDrawerStatus();
}

common::Result<std::string> Driver::CashDrawerOpen() {
  auto written = WriteToFirstOut(kOpenCommand);
  if (!written) return common::Fail(written.error());
  common::log::Printf("[%s][cashdrawer-open] writen %d bytes\n", record_.Name, *written);
  // Means the command was written, not that the drawer reported itself open.
  return std::string("OK");
}

common::Result<std::string> Driver::CashDrawerStatus() {
  // Nothing is written first: the state is the next packet the drawer sends.
  auto packet = ReadFromFirstIn();
  if (!packet) return common::Fail(packet.error());
  // Must come before the first byte is read below.
  if (packet->empty()) {
    return common::Fail(
        fmt::format("[cashdrawer status] could not read status from {}", record_.GetVidPid()));
  }
  common::log::Printf("[%s][cashdrawer-status] read %d bytes\n", record_.Name, packet->size());
  // Plain char may be signed, and 0x80 would then be -128 and miss kStatusOpen.
  switch (static_cast<unsigned char>((*packet)[0])) {
    case kStatusClosed:
      common::log::Println("closed");
      return std::string("closed");
    case kStatusOpen:
      common::log::Println("open");
      return std::string("open");
    default:
      return common::Fail("unknown status");
  }
}

}  // namespace peripheral
