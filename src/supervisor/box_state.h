// The box's live state, which the reconciliation passes, the peripheral
// event worker, the print-queue worker and the status outbox share: the
// configuration as last loaded, the back end's client with its token, the
// broker connection and the last receipt printer seen, with the predicates
// the passes ask of them.
//
// Threads: the configuration and the client are replaced by the passes and
// by the event worker (when it has registered a peripheral), the connection
// by the passes, the receipt printer by the event worker, while the others
// read them. Each sits in a SharedValue, so every read sees a whole value,
// old or new.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "api/client.h"
#include "common/result.h"
#include "common/shared_value.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/queue_type.h"

namespace supervisor {

class BoxState {
 public:
  // Loads ".env" and "kavlo.conf" into the environment, takes the
  // configuration from the configuration store (values not yet on disk
  // included) and rebuilds the client with its token. Fails, having logged
  // why, when the configuration cannot be bound or the client cannot be
  // built; from then on ConfigLost() is true and the daemon must end.
  common::Status Load();
  bool ConfigLost() const { return configLost_; }

  // Stores an enrolment value through the configuration store and reloads,
  // also when the file could not be written: the store then keeps the value
  // as not yet on disk, so the live record holds it all the same. Fails with
  // the write's error, or the reload's.
  common::Status StoreAndReload(const std::function<void(kavlo::Config&)>& change);

  std::shared_ptr<const kavlo::Config> Config() const { return config_.Load(); }
  // The live configuration itself, for the USB monitor, which reads it
  // afresh for each device.
  const common::SharedValue<kavlo::Config>& SharedConfig() const { return config_; }
  std::shared_ptr<const apispec_v2::Client> Api() const { return apiClient_.Load()->api; }
  std::shared_ptr<rabbitmq::Connection> Connection() const { return *connection_.Load(); }
  void SetConnection(std::shared_ptr<rabbitmq::Connection> conn) {
    connection_.Store(std::move(conn));
  }
  // The type of the queues served over the connection; set once before the
  // workers start.
  rabbitmq::QueueType ServedQueueType() const { return queueType_; }
  void SetServedQueueType(rabbitmq::QueueType type) { queueType_ = type; }
  // A copy of the last receipt-printer record the event worker saw; an
  // empty record before any.
  peripheral::Peripheral Lineprint() const { return *lineprint_.Load(); }
  void SetLineprint(const peripheral::Peripheral& p) { lineprint_.Store(p); }

  // Predicates over the live state, asked afresh on every call.
  bool IsOnline() const;
  bool ExistsInCore() const;
  bool IsActivatedInCore() const;
  bool HasValidCoreApiToken() const;
  bool IsConnectedToMessageQueue() const;
  bool IsKavloConnectedToMessageQueue() const;

 private:
  std::atomic<bool> configLost_{false};
  rabbitmq::QueueType queueType_ = rabbitmq::QueueType::Classic;
  common::SharedValue<kavlo::Config> config_;
  common::SharedValue<api::Client> apiClient_;
  common::SharedValue<std::shared_ptr<rabbitmq::Connection>> connection_;
  common::SharedValue<peripheral::Peripheral> lineprint_;
};

}  // namespace supervisor
