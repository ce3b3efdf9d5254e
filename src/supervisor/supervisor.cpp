/*
 * Runs the enrolment and the peripheral link over one shared box state, and turns a lost
 * configuration or an unreachable back end into the status the daemon ends with.
 */
#include "supervisor/supervisor.h"

namespace supervisor {

std::optional<int> Supervisor::checkState() {
  // Before the health check, so it runs while the back end is down as well.
  link_.SweepPeripherals();
  if (state_.ConfigLost()) return kExitConfig;

  if (!state_.IsOnline()) return kExitBackendDown;

  if (enrolment_.Steps()) {
    link_.ServeBoxQueue();
    link_.ConnectPeripherals();
  }
  // Looked at again because registering a peripheral in the steps above reloads the configuration.
  if (state_.ConfigLost()) return kExitConfig;
  return std::nullopt;
}

std::optional<int> Supervisor::serveEvents(discovery::PeripheralEvents& events,
                                           const std::stop_token& stop) {
  while (const auto event = events.Pop(stop)) {
    link_.HandleEvent(*event);
    if (state_.ConfigLost()) return kExitConfig;
  }
  return std::nullopt;
}

void Supervisor::sendStatuses(const std::stop_token& stop) {
  const common::Context cancel = common::Context::Background();
  // The link takes a Context, not a stop token, so this callback carries the stop over to it. It
  // is declared after `cancel`, so it is gone before `cancel` is.
  const std::stop_callback cut(stop, [&] { cancel.Cancel(); });
  link_.SendStatuses(cancel);
}

}  // namespace supervisor
