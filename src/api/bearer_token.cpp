/*
 * Builds the header text once, when the editor is made, and each request then reuses it.
 */
#include "api/bearer_token.h"

#include <utility>

namespace api {

apispec_v2::RequestEditorFn BearerTokenEditor(std::string token) {
  return
      [value = "Bearer " + std::move(token)](const common::Context&, apispec_v2::HttpRequest& req) {
        req.Header.Set("Authorization", value);
        return common::Ok();
      };
}

}  // namespace api
