// The facade through which the rest of the box talks to the back end: one
// method per back-end call, each sending its request and parsing the answer.
// It returns the first error (sending or parsing) unchanged and never looks
// at the HTTP status: a parsed answer with no JSON200 is still a success here.
// It holds nothing but the REST client, which carries the bearer token.
#pragma once

#include <memory>
#include <string>

#include "apispec_v2/client.h"
#include "common/context.h"
#include "common/result.h"

namespace api {

struct Client {
  std::shared_ptr<const apispec_v2::Client> api;

  // GET /health
  common::Result<apispec_v2::GetHealthResponse> Health(const common::Context& ctx) const;

  // POST /kavlos with an empty object ("{}").
  common::Result<apispec_v2::PostKavlosResponse> CreateKavlo(const common::Context& ctx) const;

  // POST /kavlos/{kavloUid} with "deviceIdentifier" set to `identifier`.
  common::Result<apispec_v2::PostKavlosTokenResponse> GetKavloTokenAndConnectionString(
      const common::Context& ctx, const std::string& kavloUid, const std::string& identifier) const;

  // PUT /kavlos/{kavloUid}/peripherals/{peripheralUid} with `request`.
  common::Result<apispec_v2::PutKavlosPeripheralsDetailsResponse> UpdatePeripheral(
      const common::Context& ctx, const std::string& kavloUid, const std::string& peripheralUid,
      const apispec_v2::KavloPeripheralUpdateSchema& request) const;
};

// A facade whose every request carries "Authorization: Bearer <token>".
// Makes no request and does not check the URL (see apispec_v2::NewClient).
common::Result<Client> NewClient(const std::string& baseUrl, const std::string& token);

}  // namespace api
