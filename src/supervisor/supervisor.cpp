#include "supervisor/supervisor.h"

#include "common/logger.h"
#include "kavlo/box_queue.h"
#include "kavlo/core.h"

namespace supervisor {

using common::log::Printf;
using common::log::Println;

namespace {
constexpr const char* kSlowDown = "slow_down";
constexpr const char* kAuthorizationPending = "authorization_pending";
}  // namespace

common::Status Supervisor::loadEnvConfig() {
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

bool Supervisor::isOnline() const {
  const bool online = kavlo::ApiHealthCheck(apiClient_.Load()->api);
  if (!online) Println("unable to connect to Orvan Core");
  return online;
}

bool Supervisor::existsInCore() const {
  return !config_.Load()->Identifier.empty();
}
bool Supervisor::isActivatedInCore() const {
  return !config_.Load()->ConnectionString.empty();
}
bool Supervisor::hasValidCoreApiToken() const {
  return !config_.Load()->Token.empty();
}
bool Supervisor::isConnectedToMessageQueue() const {
  return MessageQueueConnection() != nullptr;
}

bool Supervisor::isKavloConnectedToMessageQueue() const {
  auto conn = MessageQueueConnection();
  if (!conn) return false;
  return kavlo::IsConnectedToMessageQueue(conn, kavlo::MessageQueueName(*config_.Load()));
}

std::optional<int> Supervisor::checkState() {
  // Before the health check, so it runs while the back end is down as well.
  sweepPeripherals();
  if (configLost_) return kExitConfig;

  if (!isOnline()) return kExitBackendDown;

  enrol();
  if (configLost_) return kExitConfig;
  return std::nullopt;
}

void Supervisor::enrol() {
  if (!existsInCore()) {
    if (auto code = createKavloInCore(); !code) {
      Println(code.error());
      return;
    }
    if (configLost_) return;
  }

  if (!isActivatedInCore()) {
    if (auto st = awaitConnection(); !st) {
      // Only the two device-authorisation codes are worth a line; other
      // errors repeat silently on every pass.
      const std::string& text = st.error().text();
      if (text == kSlowDown || text == kAuthorizationPending) Println(text);
      return;
    }
  }

  if (!hasValidCoreApiToken()) {
    if (auto st = fetchToken(); !st) {
      Println(st.error());
      return;
    }
  }

  if (!isConnectedToMessageQueue()) {
    if (auto st = connectToMessageQueue(); !st) {
      Println(st.error());
      return;
    }
  }

  if (!isKavloConnectedToMessageQueue()) connectKavloToMessageQueue();

  connectPeripherals();
}

bool Supervisor::finishRequests(std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds bound, const common::Context& cut) {
  if (services_.Stop(deadline, cut)) return true;
  Printf("requests still being carried out after %d ms are cut off\n", bound.count());
  return false;
}

common::Status Supervisor::storeAndReload(const std::function<void(kavlo::Config&)>& change) {
  auto written = kavlo::UpdateConfig(change);
  // The store has logged a failure. It keeps the new values as its newest
  // record even when they did not reach the file, and the next write that
  // succeeds stores them; the reload takes the live record from there.
  if (auto reloaded = loadEnvConfig(); !reloaded) return reloaded;
  if (!written) return common::Fail(written.error());
  return common::Ok();
}

common::Result<std::string> Supervisor::createKavloInCore() {
  auto answer = kavlo::CreateKavloInCore(apiClient_.Load()->api);
  if (!answer) return common::Fail(answer.error());
  if (!answer->has_value() || (*answer)->ActivationCode.empty()) {
    return common::Fail("unable to fetch new auth token");
  }
  const auto& created = **answer;
  // A failed write still goes on: the store keeps the values, so this process
  // does not create a further box in the back end.
  (void)storeAndReload([&](kavlo::Config& c) {
    c.Identifier = created.DeviceIdentifier;
    c.ActivationCode = created.ActivationCode;
    c.KavloId = created.KavloUid;
  });
  return created.ActivationCode;
}

common::Status Supervisor::awaitConnection() {
  auto config = config_.Load();
  printActivationReceipt(config->ActivationCode);
  auto connectionString = kavlo::GetConnectionString(apiClient_.Load()->api, *config);
  if (!connectionString) return common::Fail(connectionString.error());
  return storeAndReload([&](kavlo::Config& c) { c.ConnectionString = *connectionString; });
}

void Supervisor::printActivationReceipt(const std::string& code) {
  auto& state = *activationReceipt_;
  // A failed attempt is made again on this pass.
  int failed = kFailed;
  state.compare_exchange_strong(failed, kNotPrinted);
  if (state != kNotPrinted) return;  // printed, or still on the print queue
  // Only a receipt printer that is attached now: after a removal `lineprint`
  // holds the departed printer, which nothing can print on.
  const auto printer = lineprint();
  if (!printer.Device || !printer.IsConnected()) return;
  state = kQueued;
  printer.PrintTemplateActivationCode(
      code, peripheral::PrintQueue(),
      [receipt = activationReceipt_](bool printed) { *receipt = printed ? kPrinted : kFailed; });
}

common::Status Supervisor::fetchToken() {
  auto config = config_.Load();
  auto token = kavlo::GetApiToken(apiClient_.Load()->api, *config);
  if (!token) {
    Println(token.error());
    return common::Fail(token.error());
  }
  return storeAndReload([&](kavlo::Config& c) { c.Token = *token; });
}

common::Status Supervisor::connectToMessageQueue() {
  auto conn = rabbitmq::Dial(config_.Load()->ConnectionString);
  if (!conn) {
    Printf("%s: %s", "failed to connect to message queue", conn.error());
    return common::Fail(conn.error());
  }
  messageQueueConnection_.Store(std::move(*conn));
  return common::Ok();
}

void Supervisor::connectKavloToMessageQueue() {
  // A service that runs already (its consumer is being registered again
  // after a link loss) is left as it is.
  services_.Ensure(MessageQueueConnection(), kavlo::MessageQueueName(*config_.Load()),
                   kavlo::Action);
}

}  // namespace supervisor
