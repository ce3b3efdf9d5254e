// The peripheral event worker and the two steps of every pass that concern
// peripherals.
#include <thread>

#include "common/env.h"
#include "common/exit.h"
#include "common/logger.h"
#include "discovery/monitor.h"
#include "supervisor/supervisor.h"

namespace supervisor {

using common::log::Printf;
using common::log::Println;
using peripheral::Peripheral;

void Supervisor::monitorEvents() {
  Println("Monitoring USB events...");
  const auto interval = std::chrono::milliseconds(
      common::env::GetMillis("KAVLO_USB_POLL_MS", discovery::kDefaultUsbPollMs));
  auto& events = discovery::PeripheralQueue(interval, config_);
  for (;;) {
    discovery::PeripheralEvent event = events.Pop();
    handleEvent(std::make_shared<Peripheral>(event.record));
  }
}

void Supervisor::handleEvent(const std::shared_ptr<Peripheral>& p) {
  p->PrintInfo();
  const Peripheral seen = p->Snapshot();
  // Every event of a receipt printer, removals included: the print-queue
  // worker and the activation step use the last one seen.
  if (seen.Type == apispec_v2::kReceiptPrinter) lineprint_.Store(seen);

  if (seen.Event == peripheral::kEventAdd) {
    if (seen.Supported) {
      connectPeripheralToMessageQueue(p);
    } else {
      seen.PrintTemplateUnsupportedPeripheral(peripheral::PrintQueue());
    }
  } else if (seen.Event == peripheral::kEventRemove) {
    if (seen.Supported && isKavloConnectedToMessageQueue()) {
      // The monitor has set the status to "UNAVAILABLE".
      if (auto saved = seen.Save(apiClient_.Load()->api); !saved) {
        Println(saved.error().text());
        Printf("[api][remove] failed to update peripheral %s\n", seen.GetVidPid());
      }
    }
  }
}

void Supervisor::connectPeripheralToMessageQueue(const std::shared_ptr<Peripheral>& p) {
  if (!isOnline() || !existsInCore() || !isActivatedInCore() || !isConnectedToMessageQueue()) {
    return;
  }
  if (!p->IsRegistered(*config_.Load())) {
    if (auto registered = p->RegisterDevice(*config_.Load()); !registered) {
      Println(registered.error().text());
      return;
    }
    if (auto added = p->AddPeripheralToConfig(); !added) {
      Println(added.error().text());
      return;
    }
    // The live record learns of the entry at once, so that a pass running
    // meanwhile does not register the peripheral a second time.
    loadEnvConfig();
  }
  const std::string queue = p->MessageQueueName();
  auto conn = MessageQueueConnection();
  // The service runs for the life of the process; nothing joins it. Its
  // handler acts on this record, also after discovery has removed it.
  std::thread([conn, queue, p] {
    conn->Serve(queue, [p](const std::string& body) {
      auto result = p->Action(body);
      if (!result) return rabbitmq::HandlerResult{"", result.error()};
      return rabbitmq::HandlerResult{*result, std::nullopt};
    });
  }).detach();
  if (auto saved = p->Save(apiClient_.Load()->api); !saved) {
    Println(saved.error().text());
    Printf("[api][add] failed to update peripheral %s\n", p->GetVidPid());
  }
}

void Supervisor::checkPeripherals() {
  auto conn = MessageQueueConnection();
  if (!conn) return;
  for (const auto& p : peripheral::Peripherals().Snapshot()) {
    if (p->IsConnected() && !p->IsConnectedToMessageQueue(*conn)) {
      connectPeripheralToMessageQueue(p);
    }
  }
}

void Supervisor::sweepPeripherals() {
  // Errors here are not logged: the peripheral stays for the next pass.
  for (const auto& p : peripheral::Peripherals().Snapshot()) {
    if (p->IsRegistered(*config_.Load()) || !hasValidCoreApiToken()) continue;
    if (!p->RegisterDevice(*config_.Load())) continue;
    if (!p->AddPeripheralToConfig()) continue;
    loadEnvConfig();
  }
}

void Supervisor::connectPeripherals() {
  if (isKavloConnectedToMessageQueue()) checkPeripherals();
}

}  // namespace supervisor
