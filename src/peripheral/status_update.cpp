#include "peripheral/status_update.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/client.h"
#include "common/context.h"
#include "common/logger.h"

namespace peripheral {

common::Status SendStatusUpdate(std::shared_ptr<const apispec_v2::Client> apiClient,
                                const StatusUpdate& record) {
  apispec_v2::KavloPeripheralUpdateSchema body;
  body.Name = record.Name;
  body.Status = record.Status;
  body.Type = record.Type;
  api::Client facade{std::move(apiClient)};
  auto rsp = facade.UpdatePeripheral(common::Context::Background(), record.KavloUid,
                                     record.PeripheralUid, body);
  common::Status result = common::Ok();
  if (!rsp) {
    result = common::Fail(rsp.error());
  } else if (rsp->StatusCode() < 200 || rsp->StatusCode() > 299) {
    // The back end did not take the update; say so rather than report it done.
    result = common::Fail(fmt::format("update peripheral {}: the back end answered status {}",
                                      record.PeripheralUid, rsp->StatusCode()));
  }
  if (!result) common::log::Println(result.error());
  return result;
}

bool IsListed(const kavlo::Config& config, const std::string& registrationEntry) {
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), registrationEntry) !=
         config.Peripherals.end();
}

}  // namespace peripheral
