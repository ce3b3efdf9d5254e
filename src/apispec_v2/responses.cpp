/*
 * Sorts a finished answer into a typed record by status. Each parser calls start once to split the
 * body from the response, then decodeCase for each status it knows; the first decoding error ends
 * the parse.
 */
#include "apispec_v2/responses.h"

#include <utility>

namespace apispec_v2 {

namespace {

// Moves the body out of the response into a fresh parsed record.
template <typename Parsed>
Parsed start(HttpResponse rsp) {
  Parsed out;
  out.Body = std::move(rsp.Body);
  // A moved-from string has an unspecified value; clearing it guarantees the empty body.
  rsp.Body.clear();
  out.HTTPResponse = std::move(rsp);
  return out;
}

// Decodes the body into `field` when the answer is JSON with status `status`.
template <typename Record, typename Parsed>
common::Status decodeCase(Parsed& parsed, int status, std::optional<Record>& field) {
  // A mismatch is a success that leaves the field unset, so cases can be chained and callers must
  // test the optional.
  if (parsed.HTTPResponse.StatusCode != status || !IsJSONAnswer(parsed.HTTPResponse)) {
    return common::Ok();
  }
  auto record = DecodeJSON<Record>(parsed.Body);
  if (!record) return common::Fail(record.error());
  field = std::move(*record);
  return common::Ok();
}

}  // namespace

bool IsJSONAnswer(const HttpResponse& rsp) {
  // A missing field reads as an empty text, which does not match.
  return rsp.Header.Get("Content-Type").find("json") != std::string::npos;
}

common::Result<PostKavlosResponse> ParsePostKavlosResponse(HttpResponse rsp) {
  auto out = start<PostKavlosResponse>(std::move(rsp));
  if (auto st = decodeCase(out, 200, out.JSON200); !st) return common::Fail(st.error());
  return out;
}

common::Result<PostKavlosTokenResponse> ParsePostKavlosTokenResponse(HttpResponse rsp) {
  auto out = start<PostKavlosTokenResponse>(std::move(rsp));
  if (auto st = decodeCase(out, 200, out.JSON200); !st) return common::Fail(st.error());
  // For status 400 the call above does nothing and this one decodes.
  if (auto st = decodeCase(out, 400, out.JSON400); !st) return common::Fail(st.error());
  return out;
}

common::Result<PutKavlosPeripheralsDetailsResponse> ParsePutKavlosPeripheralsDetailsResponse(
    HttpResponse rsp) {
  auto out = start<PutKavlosPeripheralsDetailsResponse>(std::move(rsp));
  if (auto st = decodeCase(out, 200, out.JSON200); !st) return common::Fail(st.error());
  return out;
}

common::Result<GetHealthResponse> ParseGetHealthResponse(HttpResponse rsp) {
  auto out = start<GetHealthResponse>(std::move(rsp));
  if (auto st = decodeCase(out, 200, out.JSON200); !st) return common::Fail(st.error());
  // A 503 still yields a health record, kept apart from the 200 one.
  if (auto st = decodeCase(out, 503, out.JSON503); !st) return common::Fail(st.error());
  return out;
}

}  // namespace apispec_v2
