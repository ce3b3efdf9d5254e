// The JSON records exchanged with the back end, and their encoding. Request
// records are written with their members in a fixed order, optional members
// left out when absent. Answer records ignore members they do not know and
// leave missing members empty; a member of the wrong type (a number where a
// text is expected) is a decoding error.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace apispec_v2 {

// Enumerations are plain texts: any value is sent and accepted.
using KavloPeripheralTypeENUM = std::string;
using KavloPeripheralStatusENUM = std::string;
using DeviceAuthorizationStatusENUM = std::string;
using HealthStatusENUM = std::string;
using KavloPeripheralErrorENUM = std::string;
using EnvironmentENUM = std::string;

// The values the system acts on.
inline constexpr const char* kCashDrawer = "CASH_DRAWER";
inline constexpr const char* kReceiptPrinter = "RECEIPT_PRINTER";
inline constexpr const char* kBarcodePrinter = "BARCODE_PRINTER";
inline constexpr const char* kRegularPrinter = "REGULAR_PRINTER";
inline constexpr const char* kAvailable = "AVAILABLE";
inline constexpr const char* kUnavailable = "UNAVAILABLE";
inline constexpr const char* kAuthorizationPending = "authorization_pending";
inline constexpr const char* kSlowDown = "slow_down";
inline constexpr const char* kHealthOK = "OK";

// Request bodies.

// The create-kavlo body: a free-form object; the box always sends it empty.
using PostKavlosJSONRequestBody = std::map<std::string, nlohmann::json>;

struct KavloTokenCreateSchema {
  std::string DeviceIdentifier{};  // "deviceIdentifier"

  bool operator==(const KavloTokenCreateSchema&) const = default;
};
using PostKavlosTokenJSONRequestBody = KavloTokenCreateSchema;

struct KavloPeripheralCreateSchema {
  std::string Identifier{};                           // "identifier"
  std::optional<std::string> Name{};                  // "name"
  std::optional<std::string> PeripheralUid{};         // "peripheralUid"
  std::optional<KavloPeripheralStatusENUM> Status{};  // "status"
  KavloPeripheralTypeENUM Type{};                     // "type"

  bool operator==(const KavloPeripheralCreateSchema&) const = default;
};
using PostKavlosPeripheralsJSONRequestBody = KavloPeripheralCreateSchema;

struct KavloPeripheralUpdateSchema {
  std::optional<std::string> Name{};                  // "name"
  std::optional<KavloPeripheralStatusENUM> Status{};  // "status"
  KavloPeripheralTypeENUM Type{};                     // "type"

  bool operator==(const KavloPeripheralUpdateSchema&) const = default;
};
using PutKavlosPeripheralsDetailsJSONRequestBody = KavloPeripheralUpdateSchema;

// Answer records.

struct KavloAutoRegisterResponse {
  std::string ActivationCode{};    // "activationCode"
  std::string DeviceIdentifier{};  // "deviceIdentifier"
  std::string KavloUid{};          // "kavloUid"

  bool operator==(const KavloAutoRegisterResponse&) const = default;
};

struct KavloTokenResponse {
  std::string ConnectionString{};  // "connectionString"
  std::string KavloToken{};        // "kavloToken"
  std::string KavloUid{};          // "kavloUid"

  bool operator==(const KavloTokenResponse&) const = default;
};

struct DeviceAuthorizationErrorResponse {
  DeviceAuthorizationStatusENUM Error{};  // "error"

  bool operator==(const DeviceAuthorizationErrorResponse&) const = default;
};

struct KavloPeripheralResponseSchema {
  std::optional<KavloPeripheralErrorENUM> Error{};  // "error"
  std::string KavloPeripheralUid{};                 // "kavloPeripheralUid"
  std::string KavloUid{};                           // "kavloUid"
  std::string Identifier{};                         // "identifier"
  std::string Name{};                               // "name"
  KavloPeripheralStatusENUM Status{};               // "status"
  KavloPeripheralTypeENUM Type{};                   // "type"

  bool operator==(const KavloPeripheralResponseSchema&) const = default;
};

struct HealthStatusResponse {
  std::string BuildDate{};        // "buildDate"
  std::string BuildNumber{};      // "buildNumber"
  EnvironmentENUM Environment{};  // "environment"
  std::string Message{};          // "message"
  HealthStatusENUM Status{};      // "status"
  std::string Version{};          // "version"

  bool operator==(const HealthStatusResponse&) const = default;
};

// JSON text of a request body. Bytes that are not UTF-8 are replaced by
// U+FFFD rather than failing the request.
common::Result<std::string> EncodeJSON(const PostKavlosJSONRequestBody& body);
common::Result<std::string> EncodeJSON(const KavloTokenCreateSchema& body);
common::Result<std::string> EncodeJSON(const KavloPeripheralCreateSchema& body);
common::Result<std::string> EncodeJSON(const KavloPeripheralUpdateSchema& body);

// Decodes one answer record from JSON text. The text must be one JSON object
// (or null, which gives an empty record) with nothing after it.
template <typename T>
common::Result<T> DecodeJSON(std::string_view text);

template <>
common::Result<KavloAutoRegisterResponse> DecodeJSON(std::string_view text);
template <>
common::Result<KavloTokenResponse> DecodeJSON(std::string_view text);
template <>
common::Result<DeviceAuthorizationErrorResponse> DecodeJSON(std::string_view text);
template <>
common::Result<KavloPeripheralResponseSchema> DecodeJSON(std::string_view text);
template <>
common::Result<HealthStatusResponse> DecodeJSON(std::string_view text);

}  // namespace apispec_v2
