/*
 * Joins the two halves of a back-end call: the REST client sends and gives a raw answer, and the
 * matching parser makes it typed. Each method first checks that there is a REST client, then
 * passes the sent result and its parser to one shared helper, so errors take the same path
 * everywhere.
 */
#include "api/client.h"

#include <utility>

#include "api/bearer_token.h"

namespace api {

namespace {

// The return type comes from parse({}), which is only looked at by the compiler and never run, so
// one template fits every parser. A failed send returns before the parser is called.
template <typename Parse>
auto parsed(common::Result<apispec_v2::HttpResponse> rsp, Parse parse) -> decltype(parse({})) {
  if (!rsp) return common::Fail(rsp.error());
  return parse(std::move(*rsp));
}

// A Client can be made without NewClient and then holds a null pointer, so each method asks here
// before using it.
common::Status haveClient(const Client& c) {
  if (!c.api) return common::Fail("the API facade has no REST client");
  return common::Ok();
}

}  // namespace

common::Result<apispec_v2::GetHealthResponse> Client::Health(const common::Context& ctx) const {
  if (auto st = haveClient(*this); !st) return common::Fail(st.error());
  return parsed(api->GetHealth(ctx), apispec_v2::ParseGetHealthResponse);
}

common::Result<apispec_v2::PostKavlosResponse> Client::CreateKavlo(
    const common::Context& ctx) const {
  if (auto st = haveClient(*this); !st) return common::Fail(st.error());
  return parsed(api->PostKavlos(ctx, apispec_v2::PostKavlosJSONRequestBody{}),
                apispec_v2::ParsePostKavlosResponse);
}

common::Result<apispec_v2::PostKavlosTokenResponse> Client::GetKavloTokenAndConnectionString(
    const common::Context& ctx, const std::string& kavloUid, const std::string& identifier) const {
  if (auto st = haveClient(*this); !st) return common::Fail(st.error());
  apispec_v2::KavloTokenCreateSchema body{.DeviceIdentifier = identifier};
  return parsed(api->PostKavlosToken(ctx, kavloUid, body),
                apispec_v2::ParsePostKavlosTokenResponse);
}

common::Result<apispec_v2::PutKavlosPeripheralsDetailsResponse> Client::UpdatePeripheral(
    const common::Context& ctx, const std::string& kavloUid, const std::string& peripheralUid,
    const apispec_v2::KavloPeripheralUpdateSchema& request) const {
  if (auto st = haveClient(*this); !st) return common::Fail(st.error());
  return parsed(api->PutKavlosPeripheralsDetails(ctx, kavloUid, peripheralUid, request),
                apispec_v2::ParsePutKavlosPeripheralsDetailsResponse);
}

common::Result<Client> NewClient(const std::string& baseUrl, const std::string& token) {
  // Given as a client option, the token editor runs on every request without the methods above
  // naming it.
  auto rest =
      apispec_v2::NewClient(baseUrl, {apispec_v2::WithRequestEditorFn(BearerTokenEditor(token))});
  if (!rest) return common::Fail(rest.error());
  return Client{.api = std::move(*rest)};
}

}  // namespace api
