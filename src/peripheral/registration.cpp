// Keeping the back end, the configuration and the broker in step with an
// attached peripheral.
#include <fmt/format.h>

#include <algorithm>

#include "api/bearer_token.h"
#include "api/client.h"
#include "common/context.h"
#include "common/logger.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

namespace peripheral {

common::Result<std::shared_ptr<apispec_v2::Client>> NewAPIClient(const std::string& baseUrl,
                                                                 const std::string& token) {
  return apispec_v2::NewClient(baseUrl,
                               {apispec_v2::WithRequestEditorFn(api::BearerTokenEditor(token))});
}

common::Result<apispec_v2::KavloPeripheralResponseSchema> Peripheral::RegisterDevice(
    const kavlo::Config& config) const {
  auto client = NewAPIClient(config.CoreApiUrl, config.Token);
  if (!client) return common::Fail(client.error());
  apispec_v2::KavloPeripheralCreateSchema body;
  body.Identifier = MessageQueueName();
  body.Name = Name;  // sent even when empty
  body.PeripheralUid = Uid();
  body.Status = apispec_v2::kAvailable;
  body.Type = Type;
  auto rsp = (*client)->PostKavlosPeripherals(common::Context::Background(), config.KavloId, body);
  if (!rsp) return common::Fail(rsp.error());
  // There is no parser for this answer: whatever its status, a body that
  // decodes means the back end knows the peripheral (it answers a second
  // create of the same peripheral with its record and an error status).
  return apispec_v2::DecodeJSON<apispec_v2::KavloPeripheralResponseSchema>(rsp->Body);
}

common::Status Peripheral::Save(std::shared_ptr<const apispec_v2::Client> apiClient) const {
  auto sent = SendStatusUpdate(std::move(apiClient), ToStatusUpdate());
  if (!sent.Taken()) return common::Fail(sent.reason);
  return common::Ok();
}

bool Peripheral::IsConnectedToMessageQueue(rabbitmq::Connection& connection) const {
  auto channel = connection.Channel();
  if (!channel) return false;
  const bool served = (*channel)->HasConsumer(MessageQueueName());
  (void)(*channel)->Close();
  return served;
}

common::Status Peripheral::AddPeripheralToConfig() const {
  const std::string entry = RegistrationEntry();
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

bool Peripheral::IsRegistered(const kavlo::Config& config) const {
  return IsListed(config, RegistrationEntry());
}

}  // namespace peripheral
