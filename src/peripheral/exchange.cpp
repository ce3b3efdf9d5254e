#include <fmt/format.h>

#include "peripheral/peripheral.h"

namespace peripheral {

common::Error Driver::failed(const common::Error& error) {
  if (!usb::DeviceGone(error)) return error;
  if (!gone_.exchange(true) && tellGone_) tellGone_();
  common::Error gone(
      fmt::format("peripheral {} has left the bus: {}", record_.GetVidPid(), error.text()));
  return error.bytesSent() ? gone.WithBytesSent(*error.bytesSent()) : gone;
}

common::Result<std::size_t> Driver::WriteToFirstOut(std::string_view data) {
  auto claimed = device_.Claim();
  if (!claimed) return common::Fail(failed(claimed.error()));
  const auto endpoint = claimed->FirstEndpoint(usb::Direction::Out);
  if (!endpoint) return common::Fail("No OUT endpoint found");
  return writeAll(*claimed, *endpoint, data);
}

common::Result<std::size_t> Driver::writeAll(usb::ClaimedInterface& claimed,
                                             const usb::Endpoint& endpoint, std::string_view data) {
  auto written = claimed.Write(endpoint, data, usb::WriteTimeoutFor(data.size()));
  if (!written) return common::Fail(failed(written.error()));
  if (*written == 0) {
    return common::Fail(
        common::Error("could not write data to " + endpoint.Describe()).WithBytesSent(0));
  }
  // The job is one piece (a receipt, a command): a part of it is no success.
  if (*written < data.size()) {
    return common::Fail(
        common::Error(fmt::format("could not write data to {}: wrote {} of {} bytes",
                                  endpoint.Describe(), *written, data.size()))
            .WithBytesSent(static_cast<std::int64_t>(*written)));
  }
  return *written;
}

common::Result<std::string> Driver::ReadFromFirstIn() {
  auto claimed = device_.Claim();
  if (!claimed) return common::Fail(failed(claimed.error()));
  const auto endpoint = claimed->FirstEndpoint(usb::Direction::In);
  if (!endpoint) return common::Fail("No IN endpoint found");
  auto packet = claimed->Read(*endpoint, usb::kReadTimeout);
  if (!packet) return common::Fail(failed(packet.error()));
  return packet;
}

common::Result<std::string> ServeRequest(const Registry& registry, const Peripheral& record,
                                         const std::string& request) {
  if (!NeedsDevice(record, request)) return std::string();
  // The registry's driver, not one kept from before: a device that
  // discovery has removed must not be reached any more.
  // A driver whose device has gone waits for discovery to replace it.
  const auto attached = registry.Find(record.GetVidPid());
  if (!attached || attached->Gone()) {
    return common::Fail(fmt::format("peripheral {} not found", record.GetVidPid()));
  }
  return attached->Action(request);
}

}  // namespace peripheral
