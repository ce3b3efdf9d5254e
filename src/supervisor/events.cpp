// The peripheral event worker and the two steps of every pass that concern
// peripherals.
#include "common/logger.h"
#include "discovery/monitor.h"
#include "supervisor/supervisor.h"

namespace supervisor {

using common::log::Printf;
using common::log::Println;
using peripheral::Peripheral;

namespace {

// The handler of a peripheral's queue. It reaches the device through the
// registry for each request, so the one service of the queue serves the
// device that is plugged in now, also after a replug; while none is, the
// exchange answers "peripheral <vid:pid> not found".
rabbitmq::Handler PeripheralHandler(const Peripheral& seen) {
  auto known = std::make_shared<const Peripheral>(seen);
  return [known](const std::string& body) {
    const auto attached = peripheral::Peripherals().Find(known->GetVidPid());
    auto result = attached ? attached->Action(body) : known->Action(body);
    if (!result) return rabbitmq::HandlerResult{"", result.error()};
    return rabbitmq::HandlerResult{*result, std::nullopt};
  };
}
}  // namespace

std::optional<int> Supervisor::serveEvents(discovery::PeripheralEvents& events,
                                           const std::stop_token& stop) {
  while (const auto event = events.Pop(stop)) {
    handleEvent(event->record);
    if (configLost_) return kExitConfig;
  }
  return std::nullopt;
}

void Supervisor::handleEvent(const Peripheral& seen) {
  seen.PrintInfo();
  // Every event of a receipt printer, removals included: the print-queue
  // worker and the activation step use the last one seen.
  if (seen.Type == apispec_v2::kReceiptPrinter) lineprint_.Store(seen);
  if (!seen.Supported) {
    if (seen.Event == peripheral::kEventAdd) {
      seen.PrintTemplateUnsupportedPeripheral(peripheral::PrintQueue());
    }
    return;
  }
  // The back end learns of the change now, or else from a later pass.
  if (seen.Event == peripheral::kEventAdd) {
    if (!connectPeripheralToMessageQueue(seen)) outbox_.Keep(seen.ToStatusUpdate());
  } else if (seen.Event == peripheral::kEventRemove) {
    if (!isKavloConnectedToMessageQueue()) {
      outbox_.Keep(seen.ToStatusUpdate());
    } else if (!outbox_.Send(seen.ToStatusUpdate())) {  // the record says "UNAVAILABLE"
      Printf("[api][remove] failed to update peripheral %s\n", seen.GetVidPid());
    }
  }
}

common::Status Supervisor::registerPeripheral(const Peripheral& p) {
  std::lock_guard lock(registration_);
  if (p.IsRegistered(*config_.Load())) return common::Ok();
  if (auto registered = p.RegisterDevice(*config_.Load()); !registered) {
    return common::Fail(registered.error());
  }
  if (auto added = p.AddPeripheralToConfig(); !added) return added;
  // The live record learns of the entry at once, so that the other worker
  // finds the peripheral registered.
  return loadEnvConfig();
}

bool Supervisor::connectPeripheralToMessageQueue(const Peripheral& p) {
  if (!isOnline() || !existsInCore() || !isActivatedInCore() || !isConnectedToMessageQueue()) {
    return false;
  }
  if (auto registered = registerPeripheral(p); !registered) {
    if (!configLost_) Println(registered.error().text());  // else logged by the reload
    return false;
  }
  // Starts nothing when the queue is served already: a replugged device is
  // reached by the running service.
  services_.Ensure(MessageQueueConnection(), p.MessageQueueName(), PeripheralHandler(p));
  if (!outbox_.Send(p.ToStatusUpdate())) {
    Printf("[api][add] failed to update peripheral %s\n", p.GetVidPid());
  }
  return true;
}

void Supervisor::checkPeripherals() {
  auto conn = MessageQueueConnection();
  if (!conn) return;
  for (const auto& attached : peripheral::Peripherals().Snapshot()) {
    const Peripheral p = attached->Snapshot();
    if (!p.IsConnected() || services_.Running(p.MessageQueueName())) continue;
    if (!p.IsConnectedToMessageQueue(*conn)) connectPeripheralToMessageQueue(p);
  }
}

void Supervisor::sweepPeripherals() {
  // Errors here are not logged: the peripheral stays for the next pass.
  for (const auto& attached : peripheral::Peripherals().Snapshot()) {
    if (!hasValidCoreApiToken()) return;
    (void)registerPeripheral(attached->Snapshot());
  }
}

void Supervisor::connectPeripherals() {
  if (!isKavloConnectedToMessageQueue()) return;
  checkPeripherals();
  resendPeripheralStatus();
}

void Supervisor::resendPeripheralStatus() {
  outbox_.SendKept(
      // A peripheral the back end does not know yet waits for its
      // registration.
      [&](const peripheral::StatusUpdate& u) {
        return peripheral::IsListed(*config_.Load(), u.RegistrationEntry());
      },
      [](const peripheral::StatusUpdate& u) {
        Printf("[api][%s] failed to update peripheral %s\n",
               u.Status == apispec_v2::kUnavailable ? "remove" : "add", u.VidPid());
      });
}

}  // namespace supervisor
