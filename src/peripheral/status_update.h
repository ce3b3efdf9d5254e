// What the back end is told of a peripheral's state, and the one call that
// tells it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apispec_v2/client.h"
#include "apispec_v2/schemas.h"
#include "common/context.h"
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

// How one status update went.
struct StatusUpdateOutcome {
  enum class Kind {
    Taken,    // the back end answered 2xx
    Retry,    // no answer, or one that may change: 408, 429, 5xx, any other
    Refused,  // 400, 401, 403 or 404: the same update would be refused again
  };
  Kind kind = Kind::Taken;
  // The answer's HTTP status; 0 when none came (a network error, or an
  // answer that could not be read).
  int status = 0;
  // Why it was not taken, e.g. "the back end answered status 503"; empty
  // when taken.
  std::string reason{};

  bool Taken() const { return kind == Kind::Taken; }
};

// Sends the update's name, status and type to the back end
// (PUT /kavlos/{KavloUid}/peripherals/{PeripheralUid}) and says how it went.
// Gives up when `ctx` is cancelled. Logs nothing: the caller decides what is
// worth a line.
StatusUpdateOutcome SendStatusUpdate(std::shared_ptr<const apispec_v2::Client> apiClient,
                                     const StatusUpdate& update,
                                     const common::Context& ctx = common::Context::Background());

// Whether the configuration lists the registration entry exactly.
bool IsListed(const kavlo::Config& config, const std::string& registrationEntry);

}  // namespace peripheral
