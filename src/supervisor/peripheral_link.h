// The link between the box's peripherals and the back end and broker: each
// attached peripheral registered (in the back end and in "kavlo.conf"), its
// queue served, and what the back end is told of its status. Owns the queue
// services (the box queue's too), the registration lock and the status
// outbox.
//
// Queue services live for the process, one per queue name: the box queue
// and each peripheral's queue are set up once, and a peripheral that comes
// back finds its queue still served, whose handler reaches the device
// attached now through the registry.
//
// Threads: the peripheral event worker ("event-worker") acts on events; the
// reconciliation passes ("reconcile") sweep, serve and send what was kept;
// registration takes one lock, so the two never register one peripheral
// twice; the stop path (the main thread) stops the services.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/logger.h"
#include "common/result.h"
#include "discovery/allowed_peripherals.h"
#include "discovery/monitor.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/queue_services.h"
#include "supervisor/box_state.h"
#include "supervisor/status_outbox.h"

namespace supervisor {

class PeripheralLink {
 public:
  explicit PeripheralLink(BoxState& state) : state_(state) {}
  PeripheralLink(const PeripheralLink&) = delete;
  PeripheralLink& operator=(const PeripheralLink&) = delete;

  // The catalogue, for the names and types of the peripherals the
  // configuration lists that are not attached. Given before the workers
  // start.
  void KnowCatalogue(discovery::AllowedPeripherals catalogue) { catalogue_ = std::move(catalogue); }
  // Acts on one event of discovery.
  void HandleEvent(const discovery::PeripheralEvent& event);
  // First in a pass: registers every attached peripheral that the
  // configuration does not list yet, once the token is stored.
  void SweepPeripherals();
  // Serves the box queue unless it is served: by its service here, or by
  // a consumer the broker knows.
  void ServeBoxQueue();
  // Last in a pass: connects the peripherals once the box queue is served,
  // and sends again what the back end has not taken.
  void ConnectPeripherals();
  // Stops taking requests on every queue; see Supervisor::finishRequests.
  bool FinishRequests(std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds bound, const common::Context& cut);

 private:
  // The one way a peripheral is registered, from the sweep and from the
  // event worker alike: under one lock; nothing is sent when the live
  // configuration lists it. Reloads the configuration after adding the
  // entry.
  common::Status registerPeripheral(const peripheral::Peripheral& p);
  // Registers `p` in the back end and "kavlo.conf" unless listed, serves its
  // queue and sends its details; does nothing before the box is activated
  // and connected to the broker. Returns whether it got that far (the
  // status was then sent, or kept to be sent again).
  // `seen` is the registry's version the peripheral was seen attached at.
  bool connectPeripheralToMessageQueue(const peripheral::Peripheral& p, std::uint64_t seen);
  // Connects every attached peripheral whose queue is neither served here
  // nor has a consumer.
  void checkPeripherals();
  // Whether the box queue has a consumer: its service here, or one the
  // broker reports.
  bool boxQueueServed() const;
  // Sends again every status the back end has not taken yet, for the
  // peripherals that are registered.
  void resendPeripheralStatus();
  // The record of a peripheral the configuration lists by its entry
  // ("04b80202"), named and typed by the catalogue; none when the entry is
  // not of that form or the catalogue no longer lists the device.
  std::optional<peripheral::Peripheral> listedRecord(const kavlo::Config& config,
                                                     const std::string& entry) const;
  // Serves the queue of every peripheral the configuration lists, attached
  // or not, so that a request for an absent one is answered at once instead
  // of waiting on the broker for the device. Once after the start, as soon
  // as discovery has looked at the whole bus, keeps each one's status for
  // the back end: AVAILABLE when attached, UNAVAILABLE when not, whatever
  // it was told before the start.
  void serveListed();

  BoxState& state_;
  discovery::AllowedPeripherals catalogue_;
  bool toldAtStart_ = false;  // the passes' own
  rabbitmq::QueueServices services_;
  std::mutex registration_;
  // What the back end is told about the peripherals; a status that does not
  // get through is kept and sent again by later passes until one succeeds
  // or the back end refuses it for good, a newer status of the same
  // peripheral replacing it. It logs how the updates go.
  StatusOutbox outbox_{[this](const peripheral::StatusUpdate& update) {
    return peripheral::SendStatusUpdate(state_.Api(), update);
  }};
};

}  // namespace supervisor
