#include "supervisor/enrolment.h"

#include "common/logger.h"
#include "kavlo/core.h"
#include "peripheral/escpos.h"

namespace supervisor {

using common::log::Printf;
using common::log::Println;

namespace {
constexpr const char* kSlowDown = "slow_down";
constexpr const char* kAuthorizationPending = "authorization_pending";
}  // namespace

bool Enrolment::Steps() {
  if (!state_.ExistsInCore()) {
    if (auto code = createKavloInCore(); !code) {
      Println(code.error());
      return false;
    }
    if (state_.ConfigLost()) return false;
  }

  if (!state_.IsActivatedInCore()) {
    if (auto st = awaitConnection(); !st) {
      // Only the two device-authorisation codes are worth a line; other
      // errors repeat silently on every pass.
      const std::string& text = st.error().text();
      if (text == kSlowDown || text == kAuthorizationPending) Println(text);
      return false;
    }
  }

  if (!state_.HasValidCoreApiToken()) {
    if (auto st = fetchToken(); !st) {
      Println(st.error());
      return false;
    }
  }

  if (!state_.IsConnectedToMessageQueue()) {
    if (auto st = connectToMessageQueue(); !st) {
      Println(st.error());
      return false;
    }
  }
  return true;
}

common::Result<std::string> Enrolment::createKavloInCore() {
  auto answer = kavlo::CreateKavloInCore(state_.Api());
  if (!answer) return common::Fail(answer.error());
  if (!answer->has_value() || (*answer)->ActivationCode.empty()) {
    return common::Fail("unable to fetch new auth token");
  }
  const auto& created = **answer;
  // A failed write still goes on: the store keeps the values, so this process
  // does not create a further box in the back end.
  (void)state_.StoreAndReload([&](kavlo::Config& c) {
    c.Identifier = created.DeviceIdentifier;
    c.ActivationCode = created.ActivationCode;
    c.KavloId = created.KavloUid;
  });
  return created.ActivationCode;
}

common::Status Enrolment::awaitConnection() {
  auto config = state_.Config();
  printActivationReceipt(config->ActivationCode);
  auto connectionString = kavlo::GetConnectionString(state_.Api(), *config);
  if (!connectionString) return common::Fail(connectionString.error());
  return state_.StoreAndReload([&](kavlo::Config& c) { c.ConnectionString = *connectionString; });
}

void Enrolment::printActivationReceipt(const std::string& code) {
  auto& state = *activationReceipt_;
  // A failed attempt is made again on this pass.
  int failed = kFailed;
  state.compare_exchange_strong(failed, kNotPrinted);
  if (state != kNotPrinted) return;  // printed, or still on the print queue
  // Only a receipt printer that is attached now: after a removal the last
  // one seen is the departed printer, which nothing can print on.
  const auto printer = state_.Lineprint();
  if (!peripheral::Peripherals().Contains(printer.GetVidPid())) return;
  state = kQueued;
  peripheral::PrintQueue().Push(peripheral::PrintJob{
      peripheral::escpos::ActivationCodeReceipt(code),
      [receipt = activationReceipt_](bool printed) { *receipt = printed ? kPrinted : kFailed; }});
}

common::Status Enrolment::fetchToken() {
  auto config = state_.Config();
  auto token = kavlo::GetApiToken(state_.Api(), *config);
  if (!token) {
    Println(token.error());
    return common::Fail(token.error());
  }
  return state_.StoreAndReload([&](kavlo::Config& c) { c.Token = *token; });
}

common::Status Enrolment::connectToMessageQueue() {
  rabbitmq::DialOptions options;
  options.queue_type = state_.ServedQueueType();
  auto conn = rabbitmq::Dial(state_.Config()->ConnectionString, options);
  if (!conn) {
    Printf("%s: %s", "failed to connect to message queue", conn.error());
    return common::Fail(conn.error());
  }
  state_.SetConnection(std::move(*conn));
  return common::Ok();
}

}  // namespace supervisor
