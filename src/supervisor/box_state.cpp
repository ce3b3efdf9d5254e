#include "supervisor/box_state.h"

#include "common/logger.h"
#include "kavlo/box_queue.h"
#include "kavlo/core.h"

namespace supervisor {

using common::log::Printf;
using common::log::Println;

common::Status BoxState::Load() {
  auto loaded = kavlo::LoadConfig();
  if (!loaded) {
    Printf("Failed to load environment variable: %s\n", loaded.error());
    configLost_ = true;
    return common::Fail(loaded.error());
  }
  auto client = api::NewClient(loaded->CoreApiUrl, loaded->Token);
  if (!client) {
    Println(client.error());
    configLost_ = true;
    return common::Fail(client.error());
  }
  config_.Store(std::move(*loaded));
  apiClient_.Store(std::move(*client));
  return common::Ok();
}

common::Status BoxState::StoreAndReload(const std::function<void(kavlo::Config&)>& change) {
  auto written = kavlo::UpdateConfig(change);
  // The store has logged a failure. It keeps the new values as its newest
  // record even when they did not reach the file, and the next write that
  // succeeds stores them; the reload takes the live record from there.
  if (auto reloaded = Load(); !reloaded) return reloaded;
  if (!written) return common::Fail(written.error());
  return common::Ok();
}

bool BoxState::IsOnline() const {
  const bool online = kavlo::ApiHealthCheck(apiClient_.Load()->api);
  if (!online) Println("unable to connect to Orvan Core");
  return online;
}

bool BoxState::ExistsInCore() const {
  return !config_.Load()->Identifier.empty();
}
bool BoxState::IsActivatedInCore() const {
  return !config_.Load()->ConnectionString.empty();
}
bool BoxState::HasValidCoreApiToken() const {
  return !config_.Load()->Token.empty();
}
bool BoxState::IsConnectedToMessageQueue() const {
  return Connection() != nullptr;
}

bool BoxState::IsKavloConnectedToMessageQueue() const {
  auto conn = Connection();
  if (!conn) return false;
  return kavlo::IsConnectedToMessageQueue(conn, kavlo::MessageQueueName(*config_.Load()));
}

}  // namespace supervisor
