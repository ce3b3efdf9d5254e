/*
 * Runs every operation through one path: a builder makes the request from the server URL and the
 * arguments, and send() adds the context, applies the editors and calls the executor. The
 * operations differ only in their builder. Construction settles the server URL and the executor,
 * on which the operations then rely.
 */
#include "apispec_v2/client.h"

#include <utility>

#include "apispec_v2/curl_doer.h"

namespace apispec_v2 {

namespace {

// Sends a built request: the caller's context, the client's editors, the
// call's editors, then the executor.
common::Result<HttpResponse> send(const struct Client& c, const common::Context& ctx,
                                  common::Result<HttpRequest> built,
                                  const std::vector<RequestEditorFn>& reqEditors) {
  // A builder's error arrives here as a value, so the operations need no check of their own, and
  // no editor sees a request that was not built.
  if (!built) return common::Fail(built.error());
  HttpRequest req = std::move(*built);
  // The executor takes its deadline and cancellation from the request, so the context must be
  // stored in it before Do().
  req.Context = ctx;
  // The call's editors come second, so they can replace a header that a client editor has set.
  for (const auto* editors : {&c.RequestEditors, &reqEditors}) {
    for (const auto& edit : *editors) {
      // Calling an empty std::function would throw, so empty editors are skipped.
      if (!edit) continue;
      if (auto st = edit(ctx, req); !st) return common::Fail(st.error());
    }
  }
  if (!c.Client) return common::Fail("the API client has no HTTP executor");
  return c.Client->Do(req);
}

}  // namespace

common::Result<HttpResponse> Client::PostKavlos(const common::Context& ctx,
                                                const PostKavlosJSONRequestBody& body,
                                                std::vector<RequestEditorFn> reqEditors) const {
  return send(*this, ctx, NewPostKavlosRequest(Server, body), reqEditors);
}

common::Result<HttpResponse> Client::PostKavlosToken(
    const common::Context& ctx, const std::string& kavloUid,
    const PostKavlosTokenJSONRequestBody& body, std::vector<RequestEditorFn> reqEditors) const {
  return send(*this, ctx, NewPostKavlosTokenRequest(Server, kavloUid, body), reqEditors);
}

common::Result<HttpResponse> Client::PostKavlosPeripherals(
    const common::Context& ctx, const std::string& kavloUid,
    const PostKavlosPeripheralsJSONRequestBody& body,
    std::vector<RequestEditorFn> reqEditors) const {
  return send(*this, ctx, NewPostKavlosPeripheralsRequest(Server, kavloUid, body), reqEditors);
}

common::Result<HttpResponse> Client::PutKavlosPeripheralsDetails(
    const common::Context& ctx, const std::string& kavloUid, const std::string& kavloPeripheralUid,
    const PutKavlosPeripheralsDetailsJSONRequestBody& body,
    std::vector<RequestEditorFn> reqEditors) const {
  return send(*this, ctx,
              NewPutKavlosPeripheralsDetailsRequest(Server, kavloUid, kavloPeripheralUid, body),
              reqEditors);
}

common::Result<HttpResponse> Client::GetHealth(const common::Context& ctx,
                                               std::vector<RequestEditorFn> reqEditors) const {
  return send(*this, ctx, NewGetHealthRequest(Server), reqEditors);
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  // The editor is copied into the client, not moved, so the same option can be applied to several
  // clients.
  return [fn = std::move(fn)](struct Client& c) {
    c.RequestEditors.push_back(fn);
    return common::Ok();
  };
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  // Clients built with this option share the one executor. A null `doer` leaves the choice to
  // NewClient, which then takes the default.
  return [doer = std::move(doer)](struct Client& c) {
    c.Client = doer;
    return common::Ok();
  };
}

common::Result<std::shared_ptr<Client>> NewClient(std::string server,
                                                  const std::vector<ClientOption>& options) {
  auto c = std::make_shared<Client>();
  c->Server = std::move(server);
  for (const auto& option : options) {
    if (!option) continue;
    if (auto st = option(*c); !st) return common::Fail(st.error());
  }
  if (c->Server.empty() || c->Server.back() != '/') c->Server += '/';
  if (!c->Client) c->Client = std::make_shared<CurlDoer>();
  return c;
}

}  // namespace apispec_v2
