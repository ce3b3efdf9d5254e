// The back end's answers on arbitrary bytes. The input is one line
// "<status> <Content-Type>", then the body. Beyond "no crash", it checks that:
//  - each answer parser keeps the body and the status, and decodes a record
//    exactly when the status is one it decodes and the answer is JSON, failing
//    only when that record does not decode;
//  - a decoded record, written back as JSON, decodes to the same record;
//  - request bodies made of the body's lines always encode, to JSON that
//    gives those texts back (bytes that are not UTF-8 replaced).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apispec_v2/responses.h"
#include "apispec_v2/schemas.h"
#include "fuzz_check.h"

namespace {

using namespace apispec_v2;
using fuzz::Require;
using nlohmann::json;

// The status of the first line: up to three digits, else 0.
int ReadStatus(std::string_view text) {
  int status = 0;
  for (std::size_t i = 0; i < text.size() && i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    status = status * 10 + (text[i] - '0');
  }
  return status;
}

// The members of each answer record, written as the back end would.
json ToJSON(const KavloAutoRegisterResponse& r) {
  return {{"activationCode", r.ActivationCode},
          {"deviceIdentifier", r.DeviceIdentifier},
          {"kavloUid", r.KavloUid}};
}
json ToJSON(const KavloTokenResponse& r) {
  return {{"connectionString", r.ConnectionString},
          {"kavloToken", r.KavloToken},
          {"kavloUid", r.KavloUid}};
}
json ToJSON(const DeviceAuthorizationErrorResponse& r) {
  return {{"error", r.Error}};
}
json ToJSON(const KavloPeripheralResponseSchema& r) {
  json j = {{"kavloPeripheralUid", r.KavloPeripheralUid},
            {"kavloUid", r.KavloUid},
            {"identifier", r.Identifier},
            {"name", r.Name},
            {"status", r.Status},
            {"type", r.Type}};
  if (r.Error) j["error"] = *r.Error;
  return j;
}
json ToJSON(const HealthStatusResponse& r) {
  return {{"buildDate", r.BuildDate},     {"buildNumber", r.BuildNumber},
          {"environment", r.Environment}, {"message", r.Message},
          {"status", r.Status},           {"version", r.Version}};
}

// Decodes `body` as T; a record that decodes must survive being written back.
template <typename T>
std::optional<T> DecodeAndRoundTrip(std::string_view body) {
  auto record = DecodeJSON<T>(body);
  if (!record) {
    Require(!record.error().text().empty(), "a decoding error without a text");
    return std::nullopt;
  }
  // Decoded texts come from a JSON parser, so they are UTF-8 and dump strictly.
  auto again = DecodeJSON<T>(ToJSON(*record).dump());
  Require(again.has_value(), "a decoded record written back does not decode");
  Require(*again == *record, "a decoded record written back decodes to another record");
  return std::move(*record);
}

// Checks one decoded case of a parsed answer against decoding the body alone.
template <typename Record>
void CheckCase(int status, int decodedStatus, bool isJSON, const std::optional<Record>& alone,
               const std::optional<Record>& parsed) {
  if (status == decodedStatus && isJSON) {
    Require(parsed == alone, "the parser's record differs from decoding the body");
  } else {
    Require(!parsed.has_value(), "a record decoded for a status or type that has none");
  }
}

template <typename Parsed>
void CheckKept(const Parsed& parsed, int status, std::string_view body) {
  Require(parsed.Body == body, "the parser did not keep the body");
  Require(parsed.HTTPResponse.Body.empty(), "the body was not moved out of the response");
  Require(parsed.StatusCode() == status, "the parser changed the status");
}

// Whether any decoded case of a parser failed, which must fail the parser.
bool Fails(int status, bool isJSON, std::initializer_list<std::pair<int, bool>> cases) {
  if (!isJSON) return false;
  for (const auto& [decodedStatus, decodes] : cases) {
    if (status == decodedStatus && !decodes) return true;
  }
  return false;
}

void CheckParsers(int status, std::string_view contentType, std::string_view body) {
  HttpResponse rsp;
  rsp.StatusCode = status;
  rsp.Header.Set("Content-Type", std::string(contentType));
  rsp.Body = std::string(body);
  const bool isJSON = IsJSONAnswer(rsp);
  Require(isJSON == (contentType.find("json") != std::string_view::npos),
          "IsJSONAnswer disagrees with the Content-Type");

  const auto registered = DecodeAndRoundTrip<KavloAutoRegisterResponse>(body);
  const auto token = DecodeAndRoundTrip<KavloTokenResponse>(body);
  const auto pending = DecodeAndRoundTrip<DeviceAuthorizationErrorResponse>(body);
  const auto peripheral = DecodeAndRoundTrip<KavloPeripheralResponseSchema>(body);
  const auto health = DecodeAndRoundTrip<HealthStatusResponse>(body);

  if (auto p = ParsePostKavlosResponse(rsp)) {
    CheckKept(*p, status, body);
    CheckCase(status, 200, isJSON, registered, p->JSON200);
  } else {
    Require(Fails(status, isJSON, {{200, registered.has_value()}}), "PostKavlos failed wrongly");
  }
  if (auto p = ParsePostKavlosTokenResponse(rsp)) {
    CheckKept(*p, status, body);
    CheckCase(status, 200, isJSON, token, p->JSON200);
    CheckCase(status, 400, isJSON, pending, p->JSON400);
  } else {
    Require(Fails(status, isJSON, {{200, token.has_value()}, {400, pending.has_value()}}),
            "PostKavlosToken failed wrongly");
  }
  if (auto p = ParsePutKavlosPeripheralsDetailsResponse(rsp)) {
    CheckKept(*p, status, body);
    CheckCase(status, 200, isJSON, peripheral, p->JSON200);
  } else {
    Require(Fails(status, isJSON, {{200, peripheral.has_value()}}),
            "PutKavlosPeripheralsDetails failed wrongly");
  }
  if (auto p = ParseGetHealthResponse(rsp)) {
    CheckKept(*p, status, body);
    CheckCase(status, 200, isJSON, health, p->JSON200);
    CheckCase(status, 503, isJSON, health, p->JSON503);
  } else {
    Require(Fails(status, isJSON, {{200, health.has_value()}, {503, health.has_value()}}),
            "GetHealth failed wrongly");
  }
}

// `text` as JSON writes it: itself when it is UTF-8, else with U+FFFD.
std::string AsWritten(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void RequireMember(const json& j, const char* member, const std::string& text) {
  Require(j.contains(member) && j[member].is_string(), "an encoded member is missing");
  Require(json(j[member]).dump() == AsWritten(text), "an encoded member lost its text");
}

// Request bodies built from the lines of `body`.
void CheckEncoders(std::string_view body) {
  fuzz::Fields lines(body, '\n');
  KavloPeripheralCreateSchema create;
  create.Identifier = lines.Next();
  create.Name = std::string(lines.Next());
  create.PeripheralUid = std::string(lines.Next());
  create.Status = std::string(lines.Next());
  create.Type = lines.Next();

  auto text = EncodeJSON(create);
  Require(text.has_value(), "a peripheral create body did not encode");
  const json j = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  Require(j.is_object() && j.size() == 5,
          "a peripheral create body is not the object it should be");
  RequireMember(j, "identifier", create.Identifier);
  RequireMember(j, "name", *create.Name);
  RequireMember(j, "peripheralUid", *create.PeripheralUid);
  RequireMember(j, "status", *create.Status);
  RequireMember(j, "type", create.Type);

  auto token = EncodeJSON(KavloTokenCreateSchema{.DeviceIdentifier = create.Identifier});
  Require(token.has_value(), "a token body did not encode");
  const json t = json::parse(*token, nullptr, /*allow_exceptions=*/false);
  Require(t.is_object() && t.size() == 1, "a token body is not the object it should be");
  RequireMember(t, "deviceIdentifier", create.Identifier);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields input(fuzz::AsText(data, size), '\n');
  const std::string_view first = input.Next();
  const std::size_t space = first.find(' ');
  const int status = ReadStatus(first);
  const std::string_view contentType =
      space == std::string_view::npos ? std::string_view() : first.substr(space + 1);
  const std::string_view body = input.Rest();
  CheckParsers(status, contentType, body);
  CheckEncoders(body);
  return 0;
}
