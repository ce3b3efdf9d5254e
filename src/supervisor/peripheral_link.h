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
// reconciliation passes ("reconcile") sweep, serve and tell the states;
// both hand what the back end is to be told to the status outbox, whose
// sender ("status-sender") alone sends it; registration takes one lock, so
// the two never register one peripheral twice; the stop path (the main
// thread) stops the services.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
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
  // Acts on one event of discovery: remembers the receipt printer, prints
  // the notice of an unsupported device, connects a supported one that
  // arrives, and tells the back end the peripheral's new state. Waits on the
  // network only to register a peripheral the back end does not know yet.
  void HandleEvent(const discovery::PeripheralEvent& event);
  // First in a pass: registers every attached peripheral that the
  // configuration does not list yet, once the token is stored.
  void SweepPeripherals();
  // Serves the box queue unless it is served: by its service here, or by
  // a consumer the broker knows.
  void ServeBoxQueue();
  // Last in a pass: connects the peripherals once the box queue is served,
  // tells the state of every peripheral and asks for what the back end has
  // not taken to be sent again.
  void ConnectPeripherals();
  // The status sender: tells the back end what was kept, until `stop` is
  // cancelled. Runs on a worker of its own.
  void SendStatuses(const common::Context& stop) { outbox_.Run(stop); }
  // Stops taking requests on every queue; see Supervisor::finishRequests.
  bool FinishRequests(std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds bound, const common::Context& cut);

 private:
  // The one way a peripheral is registered, from the sweep and from the
  // event worker alike: under one lock; nothing is sent when the live
  // configuration lists it. Reloads the configuration after adding the
  // entry.
  common::Status registerPeripheral(const peripheral::Peripheral& p);
  // Whether `why` is not what the last failed registration of `p` said: a
  // back end that keeps refusing costs one line, not one per pass.
  bool registrationFailureIsNew(const peripheral::Peripheral& p, const std::string& why);
  // Registers `p` in the back end and "kavlo.conf" unless listed, and serves
  // its queue; does nothing before the box is activated and connected to
  // the broker. Returns whether it got that far.
  bool connectPeripheralToMessageQueue(const peripheral::Peripheral& p);
  // Connects every attached peripheral whose queue is neither served here
  // nor has a consumer.
  void checkPeripherals();
  // Whether the box queue has a consumer: its service here, or one the
  // broker reports.
  bool boxQueueServed() const;
  // The record of a peripheral the configuration lists by its entry
  // ("04b80202"), named and typed by the catalogue; none when the entry is
  // not of that form or the catalogue no longer lists the device.
  std::optional<peripheral::Peripheral> listedRecord(const kavlo::Config& config,
                                                     const std::string& entry) const;
  // Serves the queue of every peripheral the configuration lists, attached
  // or not, so that a request for an absent one is answered at once instead
  // of waiting on the broker for the device.
  void serveListed();

  // The one rule of what the back end is told about a peripheral, supported
  // or not, wherever the news comes from (an event, a pass, the start): its
  // state as discovery saw it at the registry's version `seen`, AVAILABLE
  // while it is attached and UNAVAILABLE while it is not. The outbox sends
  // it once the peripheral is registered and the box queue served, unless a
  // newer state overtook it or the back end has it already.
  void tell(const peripheral::Peripheral& p, bool attached, std::uint64_t seen);
  // The rule for every peripheral at once: each attached one, and each one
  // the configuration lists that is not attached. Only once discovery has
  // looked at the whole bus, so that a device not looked at yet is not told
  // away; the first time after the start, the back end learns every listed
  // peripheral's state, whatever it was told before.
  void tellStates();
  // Whether the outbox may send a status now: its peripheral is registered
  // and the box queue served.
  bool statusDue(const peripheral::StatusUpdate& update) const;

  BoxState& state_;
  discovery::AllowedPeripherals catalogue_;
  rabbitmq::QueueServices services_;
  std::mutex registration_;
  std::map<std::string, std::string> registrationFailures_;  // by uid; under registration_
  // What the back end is told about the peripherals: a status that does not
  // get through is kept and sent again after later passes until one
  // succeeds or the back end refuses it for good, a newer status of the same
  // peripheral replacing it. It logs how the updates go.
  StatusOutbox outbox_{
      [this](const peripheral::StatusUpdate& update, const common::Context& stop) {
        return peripheral::SendStatusUpdate(state_.Api(), update, stop);
      },
      [this](const peripheral::StatusUpdate& update) { return statusDue(update); }};
};

}  // namespace supervisor
