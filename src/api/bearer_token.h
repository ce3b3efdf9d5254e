// The request editor that puts the box's API token on every request.
#pragma once

#include <string>

#include "apispec_v2/client.h"

namespace api {

// Sets the header "Authorization" to "Bearer <token>", replacing any earlier
// field of that name whatever its case. The token is fixed when the editor is
// made; an empty token gives "Bearer " (one space, nothing after it).
apispec_v2::RequestEditorFn BearerTokenEditor(std::string token);

}  // namespace api
