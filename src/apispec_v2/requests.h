// Request builders, one pair per operation with a body: the first encodes the
// record as JSON and calls the second with "application/json"; the second
// takes a content type and the body bytes. Each builder encodes the path
// parameters as single path segments, resolves the operation's path against
// the server URL ("./kavlos" against "http://h/core/api/" gives
// "http://h/core/api/kavlos") and leaves the request under a background
// context. Only requests with a body carry "Content-Type".
#pragma once

#include <string>

#include "apispec_v2/http.h"
#include "apispec_v2/schemas.h"
#include "common/result.h"

namespace apispec_v2 {

inline constexpr const char* kJSONContentType = "application/json";

// POST /kavlos
common::Result<HttpRequest> NewPostKavlosRequest(const std::string& server,
                                                 const PostKavlosJSONRequestBody& body);
common::Result<HttpRequest> NewPostKavlosRequestWithBody(const std::string& server,
                                                         const std::string& contentType,
                                                         std::string body);

// POST /kavlos/{kavloUid}
common::Result<HttpRequest> NewPostKavlosTokenRequest(const std::string& server,
                                                      const std::string& kavloUid,
                                                      const PostKavlosTokenJSONRequestBody& body);
common::Result<HttpRequest> NewPostKavlosTokenRequestWithBody(const std::string& server,
                                                              const std::string& kavloUid,
                                                              const std::string& contentType,
                                                              std::string body);

// POST /kavlos/{kavloUid}/peripherals
common::Result<HttpRequest> NewPostKavlosPeripheralsRequest(
    const std::string& server, const std::string& kavloUid,
    const PostKavlosPeripheralsJSONRequestBody& body);
common::Result<HttpRequest> NewPostKavlosPeripheralsRequestWithBody(const std::string& server,
                                                                    const std::string& kavloUid,
                                                                    const std::string& contentType,
                                                                    std::string body);

// PUT /kavlos/{kavloUid}/peripherals/{kavloPeripheralUid}
common::Result<HttpRequest> NewPutKavlosPeripheralsDetailsRequest(
    const std::string& server, const std::string& kavloUid, const std::string& kavloPeripheralUid,
    const PutKavlosPeripheralsDetailsJSONRequestBody& body);
common::Result<HttpRequest> NewPutKavlosPeripheralsDetailsRequestWithBody(
    const std::string& server, const std::string& kavloUid, const std::string& kavloPeripheralUid,
    const std::string& contentType, std::string body);

// GET /health
common::Result<HttpRequest> NewGetHealthRequest(const std::string& server);

}  // namespace apispec_v2
