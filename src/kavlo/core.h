// The box-level calls to the back end: they turn parsed answers into what the
// reconciliation loop acts on (yes/no, a record, a text or an error text).
// Each wraps the given REST client in a facade for the length of the call and
// sends under a background context (the executor's own time limits bound it).
// None logs; none keeps state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apispec_v2/client.h"
#include "common/result.h"
#include "kavlo/config.h"

namespace kavlo {

// Yes only when the health call answered 200 with a JSON body whose "status"
// is exactly "OK"; any error, other status, non-JSON answer or other status
// text (lower-case "ok" included) is no.
bool ApiHealthCheck(std::shared_ptr<const apispec_v2::Client> client);

// The record of a 200 JSON answer to the create call; none (and no error) for
// any other answer; the error of a failed call.
common::Result<std::optional<apispec_v2::KavloAutoRegisterResponse>> CreateKavloInCore(
    std::shared_ptr<const apispec_v2::Client> client);

// Asks for the token of `config.KavloId` / `config.Identifier` and returns the
// connection string. A 400 JSON answer fails with its "error" text unchanged
// ("authorization_pending", "slow_down"); any other answer without a
// connection string fails with "no connection string found".
common::Result<std::string> GetConnectionString(std::shared_ptr<const apispec_v2::Client> client,
                                                const Config& config);

// The same call; returns the API token, or fails with "no token found".
common::Result<std::string> GetApiToken(std::shared_ptr<const apispec_v2::Client> client,
                                        const Config& config);

}  // namespace kavlo
