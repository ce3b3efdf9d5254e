// The typed REST client of the back end ("Orvan Core"): five operations, each
// of which builds its request, applies the request editors and hands the
// request to the executor. It never retries, never looks at the status, logs
// nothing and returns every error unchanged. A client is not changed after
// construction; several threads may use one at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apispec_v2/http.h"
#include "apispec_v2/requests.h"
#include "apispec_v2/responses.h"
#include "apispec_v2/schemas.h"
#include "common/context.h"
#include "common/result.h"

namespace apispec_v2 {

// Changes a request before it is sent (in practice: sets a header). An error
// stops the request before it is sent.
using RequestEditorFn = std::function<common::Status(const common::Context&, HttpRequest&)>;

struct Client {
  // Base URL of the API; after construction it always ends with "/".
  std::string Server{};
  // The executor that sends one request and returns the answer.
  std::shared_ptr<HttpRequestDoer> Client{};
  // Applied in this order to every request, before the call's own editors.
  std::vector<RequestEditorFn> RequestEditors{};

  // POST /kavlos: creates the kavlo record ("{}" in practice).
  common::Result<HttpResponse> PostKavlos(const common::Context& ctx,
                                          const PostKavlosJSONRequestBody& body,
                                          std::vector<RequestEditorFn> reqEditors = {}) const;

  // POST /kavlos/{kavloUid}: asks for the broker connection string and token.
  common::Result<HttpResponse> PostKavlosToken(const common::Context& ctx,
                                               const std::string& kavloUid,
                                               const PostKavlosTokenJSONRequestBody& body,
                                               std::vector<RequestEditorFn> reqEditors = {}) const;

  // POST /kavlos/{kavloUid}/peripherals: registers a peripheral. There is no
  // parser for its answer: read the body with DecodeJSON.
  common::Result<HttpResponse> PostKavlosPeripherals(
      const common::Context& ctx, const std::string& kavloUid,
      const PostKavlosPeripheralsJSONRequestBody& body,
      std::vector<RequestEditorFn> reqEditors = {}) const;

  // PUT /kavlos/{kavloUid}/peripherals/{kavloPeripheralUid}
  common::Result<HttpResponse> PutKavlosPeripheralsDetails(
      const common::Context& ctx, const std::string& kavloUid,
      const std::string& kavloPeripheralUid, const PutKavlosPeripheralsDetailsJSONRequestBody& body,
      std::vector<RequestEditorFn> reqEditors = {}) const;

  // GET /health
  common::Result<HttpResponse> GetHealth(const common::Context& ctx,
                                         std::vector<RequestEditorFn> reqEditors = {}) const;
};

// Adjusts a client while it is built.
using ClientOption = std::function<common::Status(Client&)>;

// Appends an editor to the client's RequestEditors.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Uses `doer` as the executor instead of the default one.
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);

// Builds a client: applies the options in order (the first error ends
// construction), appends "/" to `server` unless it ends with one (an empty
// text becomes "/"), and uses the default executor (CurlDoer) unless an option
// supplied one. Makes no request and does not parse the URL: a malformed URL
// makes every request fail when it is built.
common::Result<std::shared_ptr<Client>> NewClient(std::string server,
                                                  const std::vector<ClientOption>& options = {});

}  // namespace apispec_v2
