// The Supervisor: the state that start-up sets up and the reconciliation loop
// and the workers share, the predicates they ask, and the reconciliation pass.
//
// Threads: `checkState` runs only on the reconciliation loop, `serveEvents`
// on the peripheral event worker. `config`, `apiClient` and
// `messageQueueConnection` are replaced by the loop (and `config` and
// `apiClient` by the event worker when it has registered a peripheral) while
// other workers read them; `lineprint` is written by the event worker and
// read by the loop and the print-queue worker. Each sits in a SharedValue, so
// every read sees a whole value, old or new.
//
// Queue services are owned by `services_`, one per queue name for the life
// of the process: the box queue and each peripheral's queue are set up once,
// and a peripheral that comes back finds its queue still served.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "api/client.h"
#include "common/logger.h"
#include "common/result.h"
#include "common/shared_value.h"
#include "discovery/monitor.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/queue_services.h"
#include "supervisor/status_outbox.h"

namespace supervisor {

// The daemon ends with this status when the back end cannot be reached at
// the start of a pass; whatever started the daemon decides on a restart.
inline constexpr int kExitBackendDown = 42;
// ... and with this one when its configuration does not load.
inline constexpr int kExitConfig = 1;

class Supervisor {
 public:
  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Loads ".env" and "kavlo.conf" into the environment, takes `config` from
  // the configuration store (values not yet on disk included) and rebuilds
  // `apiClient` with its token. Fails, having logged why, when the
  // configuration cannot be bound or the client cannot be built; the daemon
  // must then end with kExitConfig.
  common::Status loadEnvConfig();

  // One reconciliation pass: works through the enrolment in its fixed order
  // and ends at the first step that fails. Returns the status the daemon must
  // end with: kExitBackendDown when the back end is unreachable, kExitConfig
  // when the configuration no longer loads.
  std::optional<int> checkState();

  // The peripheral event worker: acts on each event of `events` until
  // `stop` is asked to stop. Returns the status the daemon must end with
  // when the configuration no longer loads.
  std::optional<int> serveEvents(discovery::PeripheralEvents& events, const std::stop_token& stop);

  // The orderly end's work: stops taking requests on every queue and waits
  // until `deadline` (or until `cut` is cancelled) for the ones being carried
  // out to finish, be replied to and acknowledged; the broker keeps the rest
  // for the next daemon. Returns whether they all ended; logs when some are
  // still running, naming the `bound` they had.
  bool finishRequests(std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds bound, const common::Context& cut);

  // Predicates over the live state, asked afresh on every call.
  bool isOnline() const;
  bool existsInCore() const;
  bool isActivatedInCore() const;
  bool hasValidCoreApiToken() const;
  bool isConnectedToMessageQueue() const;
  bool isKavloConnectedToMessageQueue() const;

  std::shared_ptr<const kavlo::Config> Config() const { return config_.Load(); }
  // The live configuration itself, for the USB monitor, which reads it
  // afresh for each device.
  const common::SharedValue<kavlo::Config>& SharedConfig() const { return config_; }
  std::shared_ptr<rabbitmq::Connection> MessageQueueConnection() const {
    return *messageQueueConnection_.Load();
  }
  // A copy of the last receipt-printer record the event worker saw; an
  // empty record before any.
  peripheral::Peripheral lineprint() const { return *lineprint_.Load(); }

 private:
  // Registers `p` in the back end and "kavlo.conf" unless listed, serves its
  // queue and sends its details; does nothing before the box is activated
  // and connected to the broker. Returns whether it got that far (the
  // status was then sent, or kept to be sent again).
  bool connectPeripheralToMessageQueue(const peripheral::Peripheral& p);
  // The enrolment steps of a pass after the health check, in their fixed
  // order; ends at the first that fails.
  void enrol();
  // Connects every attached peripheral whose queue is neither served here
  // nor has a consumer.
  void checkPeripherals();
  // First in a pass: registers every attached peripheral that the
  // configuration does not list yet, once the token is stored.
  void sweepPeripherals();
  // Last in a pass: connects the peripherals once the box queue is served.
  void connectPeripherals();
  // Acts on one event of discovery; `seen` is the record as it was when the
  // event was made.
  void handleEvent(const peripheral::Peripheral& seen);

  // The one way a peripheral is registered, from the sweep and from the
  // event worker alike: under one lock, so the two never register one
  // peripheral twice; nothing is sent when the live configuration lists it.
  // Reloads the configuration after adding the entry.
  common::Status registerPeripheral(const peripheral::Peripheral& p);
  // Sends again every status the back end has not taken yet, for the
  // peripherals that are registered.
  void resendPeripheralStatus();

  common::Result<std::string> createKavloInCore();
  common::Status awaitConnection();
  // Queues the activation receipt on the print queue unless it was printed
  // or is queued, when a receipt printer is attached.
  void printActivationReceipt(const std::string& code);
  common::Status fetchToken();
  common::Status connectToMessageQueue();
  void connectKavloToMessageQueue();

  // Stores an enrolment value through the configuration store and reloads,
  // also when the file could not be written: the store then keeps the value
  // as not yet on disk, so the live record holds it all the same.
  common::Status storeAndReload(const std::function<void(kavlo::Config&)>& change);

  // Set when a reload of the configuration failed: the daemon ends.
  std::atomic<bool> configLost_{false};

  common::SharedValue<kavlo::Config> config_;
  common::SharedValue<api::Client> apiClient_;
  common::SharedValue<std::shared_ptr<rabbitmq::Connection>> messageQueueConnection_;
  common::SharedValue<peripheral::Peripheral> lineprint_;

  // The activation receipt: not printed yet, on the print queue, or printed.
  // Only a receipt that came out counts: one that failed (a stall, a jam) is
  // queued again on a later pass. The print-queue worker reports the outcome
  // through the shared state; the loop alone reads and changes it otherwise.
  // In memory only: a restarted process prints the code again.
  enum ActivationReceipt : int { kNotPrinted, kQueued, kPrinted, kFailed };
  std::shared_ptr<std::atomic<int>> activationReceipt_ =
      std::make_shared<std::atomic<int>>(kNotPrinted);

  rabbitmq::QueueServices services_;
  std::mutex registration_;
  // What the back end is told about the peripherals; a status that does not
  // get through is kept and sent again by later passes until one succeeds,
  // a newer status of the same peripheral replacing it.
  StatusOutbox outbox_{[this](const peripheral::StatusUpdate& update) {
    auto sent = peripheral::SendStatusUpdate(apiClient_.Load()->api, update);  // logs a failure
    if (!sent) common::log::Println(sent.error().text());
    return sent;
  }};
};

}  // namespace supervisor
