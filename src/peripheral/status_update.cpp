#include "peripheral/status_update.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/client.h"
#include "common/context.h"

namespace peripheral {

namespace {

// Answers that the same request would get again: a malformed request, a
// token the back end does not accept, a peripheral it does not know.
bool IsFinal(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404;
}

}  // namespace

StatusUpdateOutcome SendStatusUpdate(std::shared_ptr<const apispec_v2::Client> apiClient,
                                     const StatusUpdate& record, const common::Context& ctx) {
  apispec_v2::KavloPeripheralUpdateSchema body;
  body.Name = record.Name;
  body.Status = record.Status;
  body.Type = record.Type;
  api::Client facade{std::move(apiClient)};
  auto rsp = facade.UpdatePeripheral(ctx, record.KavloUid, record.PeripheralUid, body);
  using Kind = StatusUpdateOutcome::Kind;
  if (!rsp) return {Kind::Retry, 0, rsp.error().text()};
  const int status = rsp->StatusCode();
  if (status >= 200 && status <= 299) return {Kind::Taken, status, ""};
  return {IsFinal(status) ? Kind::Refused : Kind::Retry, status,
          fmt::format("the back end answered status {}", status)};
}

bool IsListed(const kavlo::Config& config, const std::string& registrationEntry) {
  return std::find(config.Peripherals.begin(), config.Peripherals.end(), registrationEntry) !=
         config.Peripherals.end();
}

}  // namespace peripheral
