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
// request fails with "peripheral <vid:pid> not found". A failure's reply
// says why (the queue service sets it), and a failed print how many of the
// job's bytes the printer took.
rabbitmq::Handler PeripheralHandler(const Peripheral& record) {
  return [record](const std::string& body) {
    auto result = peripheral::ServeRequest(peripheral::Peripherals(), record, body);
    if (result) return rabbitmq::HandlerResult{*result, std::nullopt};
    // A failed print tells the till how much of the job the printer took:
    // whether a resend would print it twice.
    std::optional<std::int64_t> sent;
    if (record.isPrinter()) sent = result.error().bytesSent().value_or(0);
    return rabbitmq::HandlerResult{"", result.error(), sent};
  };
}

}  // namespace

void PeripheralLink::HandleEvent(const discovery::PeripheralEvent& event) {
  const Peripheral& seen = event.record;
  peripheral::PrintInfo(seen.Compact(event.Event));
  // Every event of a receipt printer, removals included: the print-queue
  // worker and the activation step use the last one seen.
  if (seen.Type == apispec_v2::kReceiptPrinter) state_.SetLineprint(seen);
  if (event.Event == peripheral::kEventAdd) {
    // An unsupported device gets its notice; the passes register and serve
    // it.
    if (seen.Supported) {
      connectPeripheralToMessageQueue(seen);
    } else {
      peripheral::PrintQueue().Push(
          peripheral::PrintJob{peripheral::escpos::UnsupportedPeripheralReceipt(seen), {}});
    }
  }
  tell(seen, event.Status() == apispec_v2::kAvailable, event.Seen);
}

common::Status PeripheralLink::registerPeripheral(const Peripheral& p) {
  std::lock_guard lock(registration_);
  if (peripheral::IsRegistered(p, *state_.Config())) return common::Ok();
  if (auto registered = peripheral::RegisterDevice(p, *state_.Config()); !registered) {
    return common::Fail(registered.error());
  }
  registrationFailures_.erase(p.Uid());
  if (auto added = peripheral::AddPeripheralToConfig(p); !added) return added;
  // The live record learns of the entry at once, so that the other worker
  // finds the peripheral registered.
  return state_.Load();
}

bool PeripheralLink::registrationFailureIsNew(const Peripheral& p, const std::string& why) {
  std::lock_guard lock(registration_);
  auto [it, fresh] = registrationFailures_.try_emplace(p.Uid(), why);
  if (!fresh && it->second == why) return false;
  it->second = why;
  return true;
}

bool PeripheralLink::connectPeripheralToMessageQueue(const Peripheral& p) {
  if (!state_.IsOnline() || !state_.ExistsInCore() || !state_.IsActivatedInCore() ||
      !state_.IsConnectedToMessageQueue()) {
    return false;
  }
  if (auto registered = registerPeripheral(p); !registered) {
    // Said once while it fails the same way; a lost configuration is logged
    // by the reload.
    if (!state_.ConfigLost() && registrationFailureIsNew(p, registered.error().text())) {
      Println(registered.error().text());
    }
    return false;
  }
  // Starts nothing when the queue is served already: a replugged device is
  // reached by the running service.
  services_.Ensure(state_.Connection(), p.MessageQueueName(), PeripheralHandler(p));
  // The registration makes a kept status due.
  outbox_.Retry();
  return true;
}

void PeripheralLink::checkPeripherals() {
  auto conn = state_.Connection();
  if (!conn) return;
  for (const auto& driver : peripheral::Peripherals().Snapshot()) {
    const Peripheral& p = driver->Record();
    if (services_.Running(p.MessageQueueName())) continue;
    if (!peripheral::IsConnectedToMessageQueue(p, *conn)) connectPeripheralToMessageQueue(p);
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
  tellStates();
  // Sent again at the passes' pace: what failed, and what was not due.
  outbox_.Retry();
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
  for (const std::string& entry : config->Peripherals) {
    const auto record = listedRecord(*config, entry);
    if (!record) continue;
    const std::string queue = record->MessageQueueName();
    if (!services_.Running(queue) && !peripheral::IsConnectedToMessageQueue(*record, *conn)) {
      services_.Ensure(conn, queue, PeripheralHandler(*record));
    }
  }
}

void PeripheralLink::tell(const Peripheral& p, bool attached, std::uint64_t seen) {
  outbox_.Keep(p.WithStatus(attached ? apispec_v2::kAvailable : apispec_v2::kUnavailable), seen);
}

void PeripheralLink::tellStates() {
  // Surveyed first: the registry looked at afterwards holds what the first
  // pass found.
  if (!peripheral::Peripherals().Surveyed()) return;
  const auto attached = peripheral::Peripherals().Look();
  const auto isAttached = [&](const std::string& vidpid) {
    return std::any_of(attached.drivers.begin(), attached.drivers.end(), [&](const auto& d) {
      return d->Record().GetVidPid() == vidpid && !d->Gone();
    });
  };
  for (const auto& driver : attached.drivers) {
    tell(driver->Record(), !driver->Gone(), attached.version);
  }
  const auto config = state_.Config();
  for (const std::string& entry : config->Peripherals) {
    const auto record = listedRecord(*config, entry);
    if (record && !isAttached(record->GetVidPid())) tell(*record, false, attached.version);
  }
}

bool PeripheralLink::statusDue(const peripheral::StatusUpdate& update) const {
  // A peripheral the back end does not know yet waits for its registration.
  return peripheral::IsListed(*state_.Config(), update.RegistrationEntry()) && boxQueueServed();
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
