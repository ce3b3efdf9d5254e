/*
 * Converts between the back end's JSON and the program's records. Encoders build an
 * insertion-ordered object and pass it to dump. Decoders follow one path: parseObject checks the
 * overall shape, a Reader copies the members out one by one, and firstError reduces their results
 * to a single status. The library's exceptions from parsing and dumping are caught and become
 * error results that name the record. Unknown members are ignored, and absent ones leave the
 * record's defaults in place.
 */
#include "apispec_v2/schemas.h"

#include <fmt/format.h>

namespace apispec_v2 {

namespace {

using Ordered = nlohmann::ordered_json;

common::Result<std::string> dump(const Ordered& j, const char* record) {
  try {
    // An indent of -1 writes everything on one line, and false leaves non-ASCII characters as
    // UTF-8. With the replace handler, invalid UTF-8 bytes become U+FFFD; the default handler
    // would throw on them.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(fmt::format("encode {}: {}", record, e.what()));
  }
}

// Reads the members of one answer record from a parsed JSON object.
class Reader {
 public:
  // Keeps a reference and a pointer, not copies, so the parsed JSON must outlive the reader. The
  // decoders ensure this by holding both as locals.
  Reader(const nlohmann::json& j, const char* record) : j_(j), record_(record) {}

  // A text member: absent or null leaves `out` as it is.
  common::Status Text(const char* member, std::string& out) const {
    const nlohmann::json* v = find(member);
    if (!v) return common::Ok();
    if (!v->is_string()) return wrongType(member, *v);
    out = v->get_ref<const std::string&>();
    return common::Ok();
  }

  // Unlike Text, this lets the caller tell an absent or null member (still unset) from an empty
  // string (set to "").
  common::Status OptionalText(const char* member, std::optional<std::string>& out) const {
    const nlohmann::json* v = find(member);
    if (!v) return common::Ok();
    if (!v->is_string()) return wrongType(member, *v);
    out = v->get_ref<const std::string&>();
    return common::Ok();
  }

 private:
  const nlohmann::json* find(const char* member) const {
    // A null document is read as an object without members, so each lookup finds nothing and the
    // record keeps its defaults.
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(member);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // For {"status": 5} in a health answer the text reads: decode HealthStatusResponse: member
  // "status" is a number, expected a string.
  common::Status wrongType(const char* member, const nlohmann::json& v) const {
    return common::Fail(fmt::format("decode {}: member \"{}\" is a {}, expected a string", record_,
                                    member, v.type_name()));
  }

  const nlohmann::json& j_;
  const char* record_;
};

// Parses `text` as one JSON value that must be an object or null.
common::Result<nlohmann::json> parseObject(std::string_view text, const char* record) {
  nlohmann::json j;
  try {
    // An empty text is a parse error, not an empty record, and so is anything but whitespace after
    // the first value.
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(fmt::format("decode {}: {}", record, e.what()));
  }
  // A body of null passes, while [] fails as "a JSON array".
  if (!j.is_object() && !j.is_null()) {
    return common::Fail(fmt::format("decode {}: the answer is a JSON {}, expected an object",
                                    record, j.type_name()));
  }
  return j;
}

// The first error among the members' results (the record is dropped on any).
template <typename... Statuses>
common::Status firstError(const Statuses&... results) {
  // The fold goes left to right and overwrites st only while it is a success: for ok, A, B the
  // result is A. All members have already been read by then, because arguments are evaluated
  // before the call.
  common::Status st = common::Ok();
  ((st ? (st = results, 0) : 0), ...);
  return st;
}

}  // namespace

common::Result<std::string> EncodeJSON(const PostKavlosJSONRequestBody& body) {
  // Starting from an explicit object makes an empty body encode as {}; a default-constructed value
  // would encode as null.
  Ordered j = Ordered::object();
  for (const auto& [k, v] : body) j[k] = v;
  return dump(j, "PostKavlosJSONRequestBody");
}

common::Result<std::string> EncodeJSON(const KavloTokenCreateSchema& body) {
  Ordered j = Ordered::object();
  j["deviceIdentifier"] = body.DeviceIdentifier;
  return dump(j, "KavloTokenCreateSchema");
}

common::Result<std::string> EncodeJSON(const KavloPeripheralCreateSchema& body) {
  // Members appear in the order they are assigned here. Unset optionals are left out rather than
  // written as null, so with none set only "identifier" and "type" are sent.
  Ordered j = Ordered::object();
  j["identifier"] = body.Identifier;
  if (body.Name) j["name"] = *body.Name;
  if (body.PeripheralUid) j["peripheralUid"] = *body.PeripheralUid;
  if (body.Status) j["status"] = *body.Status;
  j["type"] = body.Type;
  return dump(j, "KavloPeripheralCreateSchema");
}

common::Result<std::string> EncodeJSON(const KavloPeripheralUpdateSchema& body) {
  // The body holds no identifier or uid; the request builder puts the ids in the URL path.
  Ordered j = Ordered::object();
  if (body.Name) j["name"] = *body.Name;
  if (body.Status) j["status"] = *body.Status;
  j["type"] = body.Type;
  return dump(j, "KavloPeripheralUpdateSchema");
}

template <>
common::Result<KavloAutoRegisterResponse> DecodeJSON(std::string_view text) {
  constexpr const char* kName = "KavloAutoRegisterResponse";
  auto j = parseObject(text, kName);
  if (!j) return common::Fail(j.error());
  Reader r(*j, kName);
  KavloAutoRegisterResponse out;
  // When several members have the wrong type, the one listed first here is reported.
  if (auto st = firstError(r.Text("activationCode", out.ActivationCode),
                           r.Text("deviceIdentifier", out.DeviceIdentifier),
                           r.Text("kavloUid", out.KavloUid));
      !st) {
    return common::Fail(st.error());
  }
  return out;
}

template <>
common::Result<KavloTokenResponse> DecodeJSON(std::string_view text) {
  constexpr const char* kName = "KavloTokenResponse";
  auto j = parseObject(text, kName);
  if (!j) return common::Fail(j.error());
  Reader r(*j, kName);
  KavloTokenResponse out;
  if (auto st = firstError(r.Text("connectionString", out.ConnectionString),
                           r.Text("kavloToken", out.KavloToken), r.Text("kavloUid", out.KavloUid));
      !st) {
    return common::Fail(st.error());
  }
  return out;
}

template <>
common::Result<DeviceAuthorizationErrorResponse> DecodeJSON(std::string_view text) {
  constexpr const char* kName = "DeviceAuthorizationErrorResponse";
  auto j = parseObject(text, kName);
  if (!j) return common::Fail(j.error());
  Reader r(*j, kName);
  DeviceAuthorizationErrorResponse out;
  // With a single member there is nothing to combine, so firstError is not needed.
  if (auto st = r.Text("error", out.Error); !st) return common::Fail(st.error());
  return out;
}

template <>
common::Result<KavloPeripheralResponseSchema> DecodeJSON(std::string_view text) {
  constexpr const char* kName = "KavloPeripheralResponseSchema";
  auto j = parseObject(text, kName);
  if (!j) return common::Fail(j.error());
  Reader r(*j, kName);
  KavloPeripheralResponseSchema out;
  // Only "error" is read as optional; for the other members, absent and null look the same as the
  // default.
  if (auto st = firstError(
          r.OptionalText("error", out.Error), r.Text("kavloPeripheralUid", out.KavloPeripheralUid),
          r.Text("kavloUid", out.KavloUid), r.Text("identifier", out.Identifier),
          r.Text("name", out.Name), r.Text("status", out.Status), r.Text("type", out.Type));
      !st) {
    return common::Fail(st.error());
  }
  return out;
}

template <>
common::Result<HealthStatusResponse> DecodeJSON(std::string_view text) {
  constexpr const char* kName = "HealthStatusResponse";
  auto j = parseObject(text, kName);
  if (!j) return common::Fail(j.error());
  Reader r(*j, kName);
  HealthStatusResponse out;
  // The health parser uses this record for both status 200 and status 503, so it must fit either
  // answer.
  if (auto st =
          firstError(r.Text("buildDate", out.BuildDate), r.Text("buildNumber", out.BuildNumber),
                     r.Text("environment", out.Environment), r.Text("message", out.Message),
                     r.Text("status", out.Status), r.Text("version", out.Version));
      !st) {
    return common::Fail(st.error());
  }
  return out;
}

}  // namespace apispec_v2
