/*
 * Sends one request per call through an api::Client built on the spot from the caller's shared
 * pointer. A failed call is dealt with before the parsed bodies, JSON200 and JSON400, are looked
 * at, since either body may be unset. The connection string and the API token come from the same
 * request, which GetConnectionString and GetApiToken each send for themselves.
 */
#include "kavlo/core.h"

#include <utility>

#include "api/client.h"

namespace kavlo {

namespace {

inline constexpr const char* kNoConnectionString = "no connection string found";
inline constexpr const char* kNoToken = "no token found";

}  // namespace

bool ApiHealthCheck(std::shared_ptr<const apispec_v2::Client> client) {
  if (!client) return false;
  api::Client facade{.api = std::move(client)};
  auto rsp = facade.Health(common::Context::Background());
  // The order of the tests matters: rsp must hold an answer before JSON200 is read, and JSON200
  // must be set before Status is.
  return rsp && rsp->JSON200 && rsp->JSON200->Status == apispec_v2::kHealthOK;
}

common::Result<std::optional<apispec_v2::KavloAutoRegisterResponse>> CreateKavloInCore(
    std::shared_ptr<const apispec_v2::Client> client) {
  api::Client facade{.api = std::move(client)};
  auto rsp = facade.CreateKavlo(common::Context::Background());
  if (!rsp) return common::Fail(rsp.error());
  // Callers test twice: the Result for a failed call, then the optional for an answer without a
  // record.
  return std::move(rsp->JSON200);
}

common::Result<std::string> GetConnectionString(std::shared_ptr<const apispec_v2::Client> client,
                                                const Config& config) {
  api::Client facade{.api = std::move(client)};
  auto rsp = facade.GetKavloTokenAndConnectionString(common::Context::Background(), config.KavloId,
                                                     config.Identifier);
  if (!rsp) return common::Fail(rsp.error());
  if (rsp->JSON200) {
    // An empty string counts as a failure, so a successful result holds text.
    if (rsp->JSON200->ConnectionString.empty()) return common::Fail(kNoConnectionString);
    return std::move(rsp->JSON200->ConnectionString);
  }
  // The device-authorisation code travels as the error text, unchanged. A 400
  // answer without a code says nothing the loop could act on.
  if (rsp->JSON400 && !rsp->JSON400->Error.empty()) {
    return common::Fail(std::move(rsp->JSON400->Error));
  }
  return common::Fail(kNoConnectionString);
}

common::Result<std::string> GetApiToken(std::shared_ptr<const apispec_v2::Client> client,
                                        const Config& config) {
  api::Client facade{.api = std::move(client)};
  auto rsp = facade.GetKavloTokenAndConnectionString(common::Context::Background(), config.KavloId,
                                                     config.Identifier);
  if (!rsp) return common::Fail(rsp.error());
  if (rsp->JSON200 && !rsp->JSON200->KavloToken.empty()) {
    return std::move(rsp->JSON200->KavloToken);
  }
  // A 400 answer ends here too, its error text dropped, unlike in GetConnectionString.
  return common::Fail(kNoToken);
}

}  // namespace kavlo
