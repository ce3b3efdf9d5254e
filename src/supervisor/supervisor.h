// The Supervisor: the box's live state and the two parts that act on it, the
// enrolment and the peripheral link, put together into the reconciliation
// pass and the peripheral event worker that the Daemon runs.
//
// Threads: `checkState` runs on the reconciliation loop ("reconcile"),
// `serveEvents` on the peripheral event worker ("event-worker"),
// `sendStatuses` on the status sender ("status-sender"),
// `finishRequests` on the main thread when the daemon ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/context.h"
#include "common/result.h"
#include "common/shared_value.h"
#include "discovery/monitor.h"
#include "kavlo/config.h"
#include "peripheral/peripheral.h"
#include "supervisor/box_state.h"
#include "supervisor/enrolment.h"
#include "supervisor/peripheral_link.h"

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

  // Loads the configuration (BoxState::Load); the daemon must end with
  // kExitConfig when it fails.
  common::Status loadEnvConfig() { return state_.Load(); }

  // One reconciliation pass: registers what is attached, checks the back
  // end, works through the enrolment in its fixed order (ending at the
  // first step that fails), serves the box queue and connects the
  // peripherals. Returns the status the daemon must end with:
  // kExitBackendDown when the back end is unreachable, kExitConfig when the
  // configuration no longer loads.
  std::optional<int> checkState();

  // The peripheral event worker: acts on each event of `events` until
  // `stop` is asked to stop. Returns the status the daemon must end with
  // when the configuration no longer loads.
  std::optional<int> serveEvents(discovery::PeripheralEvents& events, const std::stop_token& stop);

  // The status sender: tells the back end what the event worker and the
  // passes found, until `stop` is asked to stop (an update being sent is
  // cut off).
  void sendStatuses(const std::stop_token& stop);

  // The orderly end's work: stops taking requests on every queue and waits
  // until `deadline` (or until `cut` is cancelled) for the ones being carried
  // out to finish, be replied to and acknowledged; the broker keeps the rest
  // for the next daemon. Returns whether they all ended; logs when some are
  // still running, naming the `bound` they had.
  bool finishRequests(std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds bound, const common::Context& cut) {
    return link_.FinishRequests(deadline, bound, cut);
  }

  // The catalogue, for the peripherals the configuration lists; given
  // before the workers start.
  void knowCatalogue(discovery::AllowedPeripherals catalogue) {
    link_.KnowCatalogue(std::move(catalogue));
  }

  // The type of the queues to declare (KAVLO_QUEUE_TYPE); given before the
  // workers start.
  void knowQueueType(rabbitmq::QueueType type) { state_.SetServedQueueType(type); }

  std::shared_ptr<const kavlo::Config> Config() const { return state_.Config(); }
  const common::SharedValue<kavlo::Config>& SharedConfig() const { return state_.SharedConfig(); }
  peripheral::Peripheral lineprint() const { return state_.Lineprint(); }

 private:
  BoxState state_;
  Enrolment enrolment_{state_};
  PeripheralLink link_{state_};
};

}  // namespace supervisor
