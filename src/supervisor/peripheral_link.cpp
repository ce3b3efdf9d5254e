#include "supervisor/peripheral_link.h"

#include <algorithm>

#include "kavlo/box_queue.h"
#include "peripheral/escpos.h"
#include "peripheral/registration.h"

namespace supervisor {

using common::log::Printf;
using common::log::Println;
using peripheral::Peripheral;

namespace {

// The handler of a peripheral's queue. It reaches the device through the
// registry for each request, so the one service of the queue serves the
// device that is plugged in now, also after a replug; while none is, the
// request fails with "peripheral <vid:pid> not found".
rabbitmq::Handler PeripheralHandler(const Peripheral& record) {
  return [record](const std::string& body) {
    auto result = peripheral::ServeRequest(peripheral::Peripherals(), record, body);
    if (!result) return rabbitmq::HandlerResult{"", result.error()};
    return rabbitmq::HandlerResult{*result, std::nullopt};
  };
}

}  // namespace

void PeripheralLink::HandleEvent(const discovery::PeripheralEvent& event) {
  const Peripheral& seen = event.record;
  peripheral::PrintInfo(seen.Compact(event.Event));
  // Every event of a receipt printer, removals included: the print-queue
  // worker and the activation step use the last one seen.
  if (seen.Type == apispec_v2::kReceiptPrinter) state_.SetLineprint(seen);
  // An unsupported device gets its notice; the passes register and serve
  // it. Its removal is told like any other's.
  if (!seen.Supported && event.Event == peripheral::kEventAdd) {
    peripheral::PrintQueue().Push(
        peripheral::PrintJob{peripheral::escpos::UnsupportedPeripheralReceipt(seen), {}});
    return;
  }
  // The back end learns of the change now, or else from a later pass.
  if (event.Event == peripheral::kEventAdd) {
    if (!connectPeripheralToMessageQueue(seen, event.Seen)) {
      outbox_.Keep(seen.WithStatus(event.Status()), event.Seen);
    }
  } else if (event.Event == peripheral::kEventRemove) {
    // One the back end does not know yet waits in the outbox.
    if (!boxQueueServed() || !peripheral::IsRegistered(seen, *state_.Config())) {
      outbox_.Keep(seen.WithStatus(event.Status()), event.Seen);
    } else {
      outbox_.Send(seen.WithStatus(event.Status()), event.Seen);
    }
  }
}

common::Status PeripheralLink::registerPeripheral(const Peripheral& p) {
  std::lock_guard lock(registration_);
  if (peripheral::IsRegistered(p, *state_.Config())) return common::Ok();
  if (auto registered = peripheral::RegisterDevice(p, *state_.Config()); !registered) {
    return common::Fail(registered.error());
  }
  if (auto added = peripheral::AddPeripheralToConfig(p); !added) return added;
  // The live record learns of the entry at once, so that the other worker
  // finds the peripheral registered.
  return state_.Load();
}

bool PeripheralLink::connectPeripheralToMessageQueue(const Peripheral& p, std::uint64_t seen) {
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
  outbox_.Send(p.WithStatus(apispec_v2::kAvailable), seen);
  return true;
}

void PeripheralLink::checkPeripherals() {
  auto conn = state_.Connection();
  if (!conn) return;
  const auto attached = peripheral::Peripherals().Look();
  for (const auto& driver : attached.drivers) {
    const Peripheral& p = driver->Record();
    if (services_.Running(p.MessageQueueName())) continue;
    if (!peripheral::IsConnectedToMessageQueue(p, *conn)) {
      connectPeripheralToMessageQueue(p, attached.version);
    }
  }
}

void PeripheralLink::SweepPeripherals() {
  // Errors here are not logged: the peripheral stays for the next pass.
  for (const auto& attached : peripheral::Peripherals().Snapshot()) {
    if (!state_.HasValidCoreApiToken()) return;
    (void)registerPeripheral(attached->Record());
  }
}

void PeripheralLink::ConnectPeripherals() {
  if (!boxQueueServed()) return;
  checkPeripherals();
  serveListed();
  resendPeripheralStatus();
}

std::optional<Peripheral> PeripheralLink::listedRecord(const kavlo::Config& config,
                                                       const std::string& entry) const {
  if (entry.size() != 8) return std::nullopt;
  Peripheral p;
  p.KavloUid = config.KavloId;
  p.VendorId = entry.substr(0, 4);
  p.ProductId = entry.substr(4, 4);
  const discovery::VidPidLookup row = catalogue_.isVidPidValid(p.GetVidPid());
  if (!row.Type) return std::nullopt;
  p.Type = *row.Type;
  p.Name = row.Name;
  p.Supported = row.Supported;
  return p;
}

void PeripheralLink::serveListed() {
  auto conn = state_.Connection();
  if (!conn) return;
  const auto config = state_.Config();
  // Surveyed first: the registry looked at afterwards holds what the first
  // pass found.
  const bool tell = !toldAtStart_ && peripheral::Peripherals().Surveyed();
  const auto attached = peripheral::Peripherals().Look();
  for (const std::string& entry : config->Peripherals) {
    const auto record = listedRecord(*config, entry);
    if (!record) continue;
    const std::string queue = record->MessageQueueName();
    if (!services_.Running(queue) && !peripheral::IsConnectedToMessageQueue(*record, *conn)) {
      services_.Ensure(conn, queue, PeripheralHandler(*record));
    }
    if (!tell) continue;
    const bool here =
        std::any_of(attached.drivers.begin(), attached.drivers.end(), [&](const auto& d) {
          return d->Record().GetVidPid() == record->GetVidPid() && !d->Gone();
        });
    outbox_.Keep(record->WithStatus(here ? apispec_v2::kAvailable : apispec_v2::kUnavailable),
                 attached.version);
  }
  if (tell) toldAtStart_ = true;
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
  // after a link loss) is left as it is, and so is a queue that another
  // consumer serves.
  if (boxQueueServed()) return;
  services_.Ensure(state_.Connection(), kavlo::MessageQueueName(*state_.Config()), kavlo::Action);
}

bool PeripheralLink::boxQueueServed() const {
  // Our own service is its consumer: the broker is asked (three round trips
  // for a channel) only when none runs here.
  return services_.Running(kavlo::MessageQueueName(*state_.Config())) ||
         state_.IsKavloConnectedToMessageQueue();
}

bool PeripheralLink::FinishRequests(std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds bound, const common::Context& cut) {
  if (services_.Stop(deadline, cut)) return true;
  Printf("requests still being carried out after %d ms are cut off\n", bound.count());
  return false;
}

}  // namespace supervisor
