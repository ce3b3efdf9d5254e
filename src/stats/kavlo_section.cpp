/*
 * Turns the environment's identity values and a snapshot of the peripheral registry into the plain
 * records that the page is filled from.
 */
#include "stats/kavlo_section.h"

#include "common/env.h"
#include "kavlo/config.h"
#include "stats/host.h"

namespace stats {

std::vector<peripheral::CompactPeripheral> getConnectedPeripherals() {
  std::vector<peripheral::CompactPeripheral> out;
  for (const auto& driver : peripheral::Peripherals().Snapshot()) {
    out.push_back(driver->Record().Compact(peripheral::kEventAdd));
  }
  return out;
}

std::vector<PrinterState> getPrinterStates() {
  std::vector<PrinterState> out;
  for (const auto& driver : peripheral::Peripherals().Snapshot()) {
    const auto& record = driver->Record();
    if (!record.isPrinter()) continue;
    // One call supplies both the condition and its time, so State and ReadAt describe the same
    // reading.
    const peripheral::PrinterStatus status = driver->LastPrinterStatus();
    out.push_back(PrinterState{
        record.Uid(), record.Name, peripheral::ConditionName(status.condition),
        status.readAt ? formatDate(std::chrono::system_clock::to_time_t(*status.readAt))
                      : "not yet"});
  }
  return out;
}

kavlo readKavloConf() {
  kavlo section;
  {
    // The guard's scope ends before the registry is walked, so the environment lock is not held
    // while the peripherals are copied.
    const common::env::Guard env;
    section.Id = env.Get(::kavlo::kEnvKavloId).value_or("");
    section.Identifier = env.Get(::kavlo::kEnvIdentifier).value_or("");
    section.ActivationCode = env.Get(::kavlo::kEnvActivationCode).value_or("");
  }
  section.Peripherals = getConnectedPeripherals();
  return section;
}

}  // namespace stats
