// Parsed answers of the back end. A parser keeps the body bytes and the
// response, and decodes the body into the record of the status it classifies,
// only when the answer's "Content-Type" contains "json". Any other status or
// content type gives a parsed answer with no record and no error; a body that
// does not decode gives an error and no parsed answer.
#pragma once

#include <optional>
#include <string>

#include "apispec_v2/http.h"
#include "apispec_v2/schemas.h"
#include "common/result.h"

namespace apispec_v2 {

// In each record `Body` holds the answer's bytes; they have been moved out of
// `HTTPResponse`, whose own body is left empty (read once, like a stream).

struct PostKavlosResponse {
  std::string Body{};
  HttpResponse HTTPResponse{};
  std::optional<KavloAutoRegisterResponse> JSON200{};

  int StatusCode() const { return HTTPResponse.StatusCode; }
};

struct PostKavlosTokenResponse {
  std::string Body{};
  HttpResponse HTTPResponse{};
  std::optional<KavloTokenResponse> JSON200{};
  std::optional<DeviceAuthorizationErrorResponse> JSON400{};

  int StatusCode() const { return HTTPResponse.StatusCode; }
};

struct PutKavlosPeripheralsDetailsResponse {
  std::string Body{};
  HttpResponse HTTPResponse{};
  std::optional<KavloPeripheralResponseSchema> JSON200{};

  int StatusCode() const { return HTTPResponse.StatusCode; }
};

struct GetHealthResponse {
  std::string Body{};
  HttpResponse HTTPResponse{};
  std::optional<HealthStatusResponse> JSON200{};
  std::optional<HealthStatusResponse> JSON503{};

  int StatusCode() const { return HTTPResponse.StatusCode; }
};

// Whether the answer counts as JSON: its "Content-Type" contains "json"
// (case-sensitive; "application/json; charset=utf-8" and
// "application/problem+json" both count).
bool IsJSONAnswer(const HttpResponse& rsp);

common::Result<PostKavlosResponse> ParsePostKavlosResponse(HttpResponse rsp);
common::Result<PostKavlosTokenResponse> ParsePostKavlosTokenResponse(HttpResponse rsp);
common::Result<PutKavlosPeripheralsDetailsResponse> ParsePutKavlosPeripheralsDetailsResponse(
    HttpResponse rsp);
common::Result<GetHealthResponse> ParseGetHealthResponse(HttpResponse rsp);

}  // namespace apispec_v2
