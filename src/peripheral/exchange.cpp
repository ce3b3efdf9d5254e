#include "peripheral/exchange.h"

#include <fmt/format.h>

namespace peripheral {

common::Result<usb::ClaimedInterface> Peripheral::getUSBInterface() const {
  const std::string key = GetVidPid();
  // The registry's entry, not this record's own handle: a record that
  // discovery has removed must not reach the device any more.
  const auto entry = Peripherals().Find(key);
  if (!entry || !entry->Device) return common::Fail(fmt::format("peripheral {} not found", key));
  return entry->Device->Claim();
}

common::Result<std::size_t> writeToFirstOut(const Peripheral& target, std::string_view data) {
  auto claimed = target.getUSBInterface();
  if (!claimed) return common::Fail(claimed.error());
  const auto endpoint = claimed->FirstEndpoint(usb::Direction::Out);
  if (!endpoint) return common::Fail("No OUT endpoint found");
  auto written = claimed->Write(*endpoint, data, usb::kWriteTimeout);
  if (!written) return common::Fail(written.error());
  if (*written == 0) return common::Fail("could not write data to " + endpoint->Describe());
  // The job is one piece (a receipt, a command): a part of it is no success.
  if (*written < data.size()) {
    return common::Fail(fmt::format("could not write data to {}: wrote {} of {} bytes",
                                    endpoint->Describe(), *written, data.size()));
  }
  return *written;
}

common::Result<std::string> readFromFirstIn(const Peripheral& target) {
  auto claimed = target.getUSBInterface();
  if (!claimed) return common::Fail(claimed.error());
  const auto endpoint = claimed->FirstEndpoint(usb::Direction::In);
  if (!endpoint) return common::Fail("No IN endpoint found");
  return claimed->Read(*endpoint, usb::kReadTimeout);
}

}  // namespace peripheral
