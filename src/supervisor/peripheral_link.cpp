#include "supervisor/peripheral_link.h"

#include "kavlo/box_queue.h"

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

void PeripheralLink::HandleEvent(const Peripheral& seen) {
  seen.PrintInfo();
  // Every event of a receipt printer, removals included: the print-queue
  // worker and the activation step use the last one seen.
  if (seen.Type == apispec_v2::kReceiptPrinter) state_.SetLineprint(seen);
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
    if (!state_.IsKavloConnectedToMessageQueue()) {
      outbox_.Keep(seen.ToStatusUpdate());
    } else {
      outbox_.Send(seen.ToStatusUpdate());  // the record says "UNAVAILABLE"
    }
  }
}

common::Status PeripheralLink::registerPeripheral(const Peripheral& p) {
  std::lock_guard lock(registration_);
  if (p.IsRegistered(*state_.Config())) return common::Ok();
  if (auto registered = p.RegisterDevice(*state_.Config()); !registered) {
    return common::Fail(registered.error());
  }
  if (auto added = p.AddPeripheralToConfig(); !added) return added;
  // The live record learns of the entry at once, so that the other worker
  // finds the peripheral registered.
  return state_.Load();
}

bool PeripheralLink::connectPeripheralToMessageQueue(const Peripheral& p) {
  if (!state_.IsOnline() || !state_.ExistsInCore() || !state_.IsActivatedInCore() ||
      !state_.IsConnectedToMessageQueue()) {
    return false;
  }
  if (auto registered = registerPeripheral(p); !registered) {
    if (!state_.ConfigLost()) Println(registered.error().text());  // else logged by the reload
    return false;
  }
  // Starts nothing when the queue is served already: a replugged device is
  // reached by the running service.
  services_.Ensure(state_.Connection(), p.MessageQueueName(), PeripheralHandler(p));
  outbox_.Send(p.ToStatusUpdate());
  return true;
}

void PeripheralLink::checkPeripherals() {
  auto conn = state_.Connection();
  if (!conn) return;
  for (const auto& attached : peripheral::Peripherals().Snapshot()) {
    const Peripheral p = attached->Snapshot();
    if (!p.IsConnected() || services_.Running(p.MessageQueueName())) continue;
    if (!p.IsConnectedToMessageQueue(*conn)) connectPeripheralToMessageQueue(p);
  }
}

void PeripheralLink::SweepPeripherals() {
  // Errors here are not logged: the peripheral stays for the next pass.
  for (const auto& attached : peripheral::Peripherals().Snapshot()) {
    if (!state_.HasValidCoreApiToken()) return;
    (void)registerPeripheral(attached->Snapshot());
  }
}

void PeripheralLink::ConnectPeripherals() {
  if (!state_.IsKavloConnectedToMessageQueue()) return;
  checkPeripherals();
  resendPeripheralStatus();
}

void PeripheralLink::resendPeripheralStatus() {
  outbox_.SendKept(
      // A peripheral the back end does not know yet waits for its
      // registration.
      [&](const peripheral::StatusUpdate& u) {
        return peripheral::IsListed(*state_.Config(), u.RegistrationEntry());
      });
}

void PeripheralLink::ServeBoxQueue() {
  // A service that runs already (its consumer is being registered again
  // after a link loss) is left as it is.
  services_.Ensure(state_.Connection(), kavlo::MessageQueueName(*state_.Config()), kavlo::Action);
}

bool PeripheralLink::FinishRequests(std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds bound, const common::Context& cut) {
  if (services_.Stop(deadline, cut)) return true;
  Printf("requests still being carried out after %d ms are cut off\n", bound.count());
  return false;
}

}  // namespace supervisor
