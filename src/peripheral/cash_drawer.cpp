#include <fmt/format.h>

#include "common/logger.h"
#include "peripheral/exchange.h"
#include "peripheral/peripheral.h"

namespace peripheral {

namespace {

// The drawer's open command: ^HH.
constexpr std::string_view kOpenCommand = "\x5e\x48\x48";
// The first byte of the drawer's status packet.
constexpr unsigned char kStatusClosed = 0x00;
constexpr unsigned char kStatusOpen = 0x80;

}  // namespace

common::Result<std::string> Peripheral::Action(const std::string& request) const {
  if (isCashDrawer()) {
    if (request == "open") return CashDrawerOpen();
    if (request == "status") return CashDrawerStatus();
    return std::string();
  }
  if (isPrinter()) return Print(request);
  return std::string();
}

common::Result<std::string> Peripheral::CashDrawerOpen() const {
  auto written = writeToFirstOut(*this, kOpenCommand);
  if (!written) return common::Fail(written.error());
  common::log::Printf("[%s][cashdrawer-open] writen %d bytes\n", Name, *written);
  return std::string("OK");
}

common::Result<std::string> Peripheral::CashDrawerStatus() const {
  // Nothing is written first: the state is the next packet the drawer sends.
  auto packet = readFromFirstIn(*this);
  if (!packet) return common::Fail(packet.error());
  if (packet->empty()) {
    return common::Fail(
        fmt::format("[cashdrawer status] could not read status from {}", GetVidPid()));
  }
  common::log::Printf("[%s][cashdrawer-status] read %d bytes\n", Name, packet->size());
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
