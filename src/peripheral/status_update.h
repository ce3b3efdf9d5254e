// What the back end is told of a peripheral's state, and the one call that
// tells it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apispec_v2/client.h"
#include "apispec_v2/schemas.h"
#include "common/result.h"
#include "kavlo/config.h"

namespace peripheral {

using KavloPeripheralTypeENUM = apispec_v2::KavloPeripheralTypeENUM;
using KavloPeripheralStatusENUM = apispec_v2::KavloPeripheralStatusENUM;

// What the back end is told of a peripheral's state: a value, without the
// device.
struct StatusUpdate {
  std::string KavloUid;
  std::string PeripheralUid;
  std::string VendorId;
  std::string ProductId;
  std::string Name;
  KavloPeripheralTypeENUM Type;
  std::optional<KavloPeripheralStatusENUM> Status;

  // "04b8:0202", as the log names a peripheral.
  std::string VidPid() const { return VendorId + ":" + ProductId; }
  // "04b80202", as the configuration lists a registered peripheral.
  std::string RegistrationEntry() const { return VendorId + ProductId; }
  bool operator==(const StatusUpdate&) const = default;
};

// Sends the update's name, status and type to the back end
// (PUT /kavlos/{KavloUid}/peripherals/{PeripheralUid}). A failed call, or an
// answer whose status is not 2xx, is logged as one line and returned.
common::Status SendStatusUpdate(std::shared_ptr<const apispec_v2::Client> apiClient,
                                const StatusUpdate& update);

// Whether the configuration lists the registration entry exactly.
bool IsListed(const kavlo::Config& config, const std::string& registrationEntry);

}  // namespace peripheral
