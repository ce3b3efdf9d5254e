/*
 * Turns a server URL, ids and a record into a request that is ready to send; nothing is sent here.
 * A record goes through fromRecord, which encodes it and hands the text to the operation's
 * WithBody builder; that one composes the path and ends in newRequest, where the URL is resolved
 * and the fields are filled in. Errors can come from two places, the encoding and the URL
 * resolution, and both are passed on with no request. No state is kept between calls.
 */
#include "apispec_v2/requests.h"

#include <optional>
#include <utility>

#include "apispec_v2/url.h"

namespace apispec_v2 {

namespace {

// `path` begins with "/"; a "." in front makes it relative to the server's
// own path instead of replacing it.
common::Result<HttpRequest> newRequest(const char* method, const std::string& server,
                                       const std::string& path,
                                       std::optional<std::string> contentType,
                                       std::optional<std::string> body) {
  // A URL that cannot be resolved ends the build here, before a request exists.
  auto url = ResolveReference(server, "." + path);
  if (!url) return common::Fail(url.error());
  HttpRequest req;
  req.Method = method;
  req.URL = std::move(*url);
  req.Body = std::move(body);
  // What counts is whether a body is present, not its length: an empty text still gets a
  // Content-Type, while nullopt gets none.
  if (req.Body && contentType) req.Header.Set("Content-Type", std::move(*contentType));
  return req;
}

// The callback runs only after the record has been encoded, so a failed encoding never reaches the
// URL step.
template <typename Body, typename WithBody>
common::Result<HttpRequest> fromRecord(const Body& body, WithBody withBody) {
  auto text = EncodeJSON(body);
  if (!text) return common::Fail(text.error());
  return withBody(kJSONContentType, std::move(*text));
}

}  // namespace

common::Result<HttpRequest> NewPostKavlosRequest(const std::string& server,
                                                 const PostKavlosJSONRequestBody& body) {
  // Capturing by reference works because fromRecord calls the lambda before it returns, while the
  // caller's arguments are still alive.
  return fromRecord(body, [&](const std::string& contentType, std::string text) {
    return NewPostKavlosRequestWithBody(server, contentType, std::move(text));
  });
}

common::Result<HttpRequest> NewPostKavlosRequestWithBody(const std::string& server,
                                                         const std::string& contentType,
                                                         std::string body) {
  return newRequest("POST", server, "/kavlos", contentType, std::move(body));
}

common::Result<HttpRequest> NewPostKavlosTokenRequest(const std::string& server,
                                                      const std::string& kavloUid,
                                                      const PostKavlosTokenJSONRequestBody& body) {
  return fromRecord(body, [&](const std::string& contentType, std::string text) {
    return NewPostKavlosTokenRequestWithBody(server, kavloUid, contentType, std::move(text));
  });
}

common::Result<HttpRequest> NewPostKavlosTokenRequestWithBody(const std::string& server,
                                                              const std::string& kavloUid,
                                                              const std::string& contentType,
                                                              std::string body) {
  // The id is escaped before it is joined to the path, so a slash inside it cannot add a path
  // level.
  return newRequest("POST", server, "/kavlos/" + EscapePathSegment(kavloUid), contentType,
                    std::move(body));
}

common::Result<HttpRequest> NewPostKavlosPeripheralsRequest(
    const std::string& server, const std::string& kavloUid,
    const PostKavlosPeripheralsJSONRequestBody& body) {
  return fromRecord(body, [&](const std::string& contentType, std::string text) {
    return NewPostKavlosPeripheralsRequestWithBody(server, kavloUid, contentType, std::move(text));
  });
}

common::Result<HttpRequest> NewPostKavlosPeripheralsRequestWithBody(const std::string& server,
                                                                    const std::string& kavloUid,
                                                                    const std::string& contentType,
                                                                    std::string body) {
  // Only the id is escaped; the slashes around it must stay as separators.
  return newRequest("POST", server, "/kavlos/" + EscapePathSegment(kavloUid) + "/peripherals",
                    contentType, std::move(body));
}

common::Result<HttpRequest> NewPutKavlosPeripheralsDetailsRequest(
    const std::string& server, const std::string& kavloUid, const std::string& kavloPeripheralUid,
    const PutKavlosPeripheralsDetailsJSONRequestBody& body) {
  return fromRecord(body, [&](const std::string& contentType, std::string text) {
    // Both ids are plain strings, so swapping them would still compile and address the wrong
    // resource: the kavlo comes first, then its peripheral.
    return NewPutKavlosPeripheralsDetailsRequestWithBody(server, kavloUid, kavloPeripheralUid,
                                                         contentType, std::move(text));
  });
}

common::Result<HttpRequest> NewPutKavlosPeripheralsDetailsRequestWithBody(
    const std::string& server, const std::string& kavloUid, const std::string& kavloPeripheralUid,
    const std::string& contentType, std::string body) {
  // Each id is escaped on its own, since escaping the joined path would also encode its
  // separators. Ids "k1" and "p2" give "/kavlos/k1/peripherals/p2".
  return newRequest("PUT", server,
                    "/kavlos/" + EscapePathSegment(kavloUid) + "/peripherals/" +
                        EscapePathSegment(kavloPeripheralUid),
                    contentType, std::move(body));
}

common::Result<HttpRequest> NewGetHealthRequest(const std::string& server) {
  // The second nullopt is the body and the first its content type, so the request carries neither.
  return newRequest("GET", server, "/health", std::nullopt, std::nullopt);
}

}  // namespace apispec_v2
