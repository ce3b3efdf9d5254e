#include "peripheral/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bearer_token.h"
#include "api/client.h"
#include "common/context.h"
#include "rabbitmq/connection.h"

namespace peripheral {

common::Result<std::shared_ptr<apispec_v2::Client>> NewAPIClient(const std::string& baseUrl,
                                                                 const std::string& token) {
  return apispec_v2::NewClient(baseUrl,
                               {apispec_v2::WithRequestEditorFn(api::BearerTokenEditor(token))});
}

namespace {

// The longest part of the back end's "error" member that an error text
// carries: enough for a code such as "PERIPHERAL_ALREADY_EXISTS", short
// enough for one log line whatever the back end sends.
constexpr std::size_t kMaxBackEndErrorChars = 64;

// The back end's "error" member of a JSON answer as short printable text, or
// "" when the body has none. Bytes outside printable ASCII become '?'; a text
// that carries the box's token is left out whole.
std::string backEndError(const std::string& body, const std::string& token) {
  const auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return "";
  const auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return "";
  const auto& text = it->get_ref<const std::string&>();
  if (!token.empty() && text.find(token) != std::string::npos) return "";
  std::string out;
  for (const char c : text) {
    if (out.size() == kMaxBackEndErrorChars) {
      out += "...";
      break;
    }
    out += (c >= ' ' && c <= '~') ? c : '?';
  }
  return out;
}

}  // namespace

common::Result<apispec_v2::KavloPeripheralResponseSchema> RegisterDevice(
    const Peripheral& record, const kavlo::Config& config) {
  auto client = NewAPIClient(config.CoreApiUrl, config.Token);
  if (!client) return common::Fail(client.error());
  apispec_v2::KavloPeripheralCreateSchema body;
  body.Identifier = record.MessageQueueName();
  body.Name = record.Name;  // sent even when empty
  body.PeripheralUid = record.Uid();
  body.Status = apispec_v2::kAvailable;
  body.Type = record.Type;
  auto rsp = (*client)->PostKavlosPeripherals(common::Context::Background(), config.KavloId, body);
  if (!rsp) return common::Fail(rsp.error());
  const int status = rsp->StatusCode;
  if (status >= 200 && status <= 299) {
    return apispec_v2::DecodeJSON<apispec_v2::KavloPeripheralResponseSchema>(rsp->Body);
  }
  // The back end answers a second create of a peripheral it has with 409 and
  // its record (with an "error" member): the peripheral is registered, though
  // the configuration lost its entry.
  if (status == 409) {
    auto known = apispec_v2::DecodeJSON<apispec_v2::KavloPeripheralResponseSchema>(rsp->Body);
    if (known && known->KavloPeripheralUid == record.Uid()) return known;
  }
  std::string text =
      fmt::format("peripheral {} was not registered: the back end answered status {}",
                  record.GetVidPid(), status);
  if (const std::string error = backEndError(rsp->Body, config.Token); !error.empty()) {
    text += fmt::format(" ({})", error);
  }
  return common::Fail(text);
}

bool IsConnectedToMessageQueue(const Peripheral& record, rabbitmq::Connection& connection) {
  auto channel = connection.Channel();
  if (!channel) return false;
  const bool served = (*channel)->HasConsumer(record.MessageQueueName());
  (void)(*channel)->Close();
  return served;
}

common::Status AddPeripheralToConfig(const Peripheral& record) {
  const std::string entry = record.RegistrationEntry();
  // The newest record may list it already (another worker registered it
  // meanwhile): the file keeps each entry once.
  auto written = kavlo::UpdateConfig([&](kavlo::Config& c) {
    if (std::find(c.Peripherals.begin(), c.Peripherals.end(), entry) == c.Peripherals.end()) {
      c.Peripherals.push_back(entry);
    }
  });
  if (!written) return common::Fail(written.error());
  return common::Ok();
}

bool IsRegistered(const Peripheral& record, const kavlo::Config& config) {
  return IsListed(config, record.RegistrationEntry());
}

}  // namespace peripheral
