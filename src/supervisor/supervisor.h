// The Supervisor: the state that start-up sets up and the reconciliation loop
// and the workers share, the predicates they ask, and the reconciliation pass.
//
// Threads: `checkState` runs only on the foreground loop, `monitorEvents` on
// the peripheral event worker. `config`, `apiClient` and
// `messageQueueConnection` are replaced by the loop (and `config` and
// `apiClient` by the event worker when it has registered a peripheral) while
// other workers read them; `lineprint` is written by the event worker and
// read by the loop and the print-queue worker. Each sits in a SharedValue, so
// every read sees a whole value, old or new.
#pragma once

#include <memory>
#include <string>

#include "api/client.h"
#include "common/result.h"
#include "common/shared_value.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"

namespace supervisor {

class Supervisor {
 public:
  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Loads ".env" and "kavlo.conf" into the environment, takes `config` from
  // the configuration store (values not yet on disk included) and rebuilds
  // `apiClient` with its token. Ends the process with status 1 when the
  // configuration cannot be bound or the client cannot be built.
  void loadEnvConfig();

  // One reconciliation pass: works through the enrolment in its fixed order
  // and ends at the first step that fails. Ends the process with status 42
  // when the back end is unreachable.
  void checkState();

  // The peripheral event worker: starts the USB monitor and acts on what it
  // hands over, for the life of the process. An error of the monitor ends
  // the process with status 1.
  [[noreturn]] void monitorEvents();

  // Predicates over the live state, asked afresh on every call.
  bool isOnline() const;
  bool existsInCore() const;
  bool isActivatedInCore() const;
  bool hasValidCoreApiToken() const;
  bool isConnectedToMessageQueue() const;
  bool isKavloConnectedToMessageQueue() const;

  std::shared_ptr<const kavlo::Config> Config() const { return config_.Load(); }
  std::shared_ptr<rabbitmq::Connection> MessageQueueConnection() const {
    return *messageQueueConnection_.Load();
  }
  // A copy of the last receipt-printer record the event worker saw; an
  // empty record before any.
  peripheral::Peripheral lineprint() const { return *lineprint_.Load(); }

 private:
  // Registers `p` in the back end and "kavlo.conf" unless listed, serves its
  // queue and sends its details; does nothing before the box is activated
  // and connected to the broker.
  void connectPeripheralToMessageQueue(const std::shared_ptr<peripheral::Peripheral>& p);
  // Connects every attached peripheral whose queue has no consumer.
  void checkPeripherals();
  // First in a pass: registers every attached peripheral that the
  // configuration does not list yet, once the token is stored.
  void sweepPeripherals();
  // Last in a pass: connects the peripherals once the box queue is served.
  void connectPeripherals();
  void handleEvent(const std::shared_ptr<peripheral::Peripheral>& p);

  common::Result<std::string> createKavloInCore();
  common::Status awaitConnection();
  common::Status fetchToken();
  common::Status connectToMessageQueue();
  void connectKavloToMessageQueue();

  // Stores an enrolment value through the configuration store and reloads,
  // also when the file could not be written: the store then keeps the value
  // as not yet on disk, so the live record holds it all the same.
  common::Status storeAndReload(const std::function<void(kavlo::Config&)>& change);

  common::SharedValue<kavlo::Config> config_;
  common::SharedValue<api::Client> apiClient_;
  common::SharedValue<std::shared_ptr<rabbitmq::Connection>> messageQueueConnection_;
  common::SharedValue<peripheral::Peripheral> lineprint_;
  // Set once the activation receipt has been queued; read and written by the
  // loop only. In memory only: a restarted process prints the code again.
  bool activationCodePrinted_ = false;
};

}  // namespace supervisor
