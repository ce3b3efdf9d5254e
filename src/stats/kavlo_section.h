// The box section of the page: the box's identity as the configuration
// loader last put it into the environment, and the attached peripherals.
#pragma once

#include <string>
#include <vector>

#include "peripheral/peripheral.h"

namespace stats {

struct kavlo {
  std::string Id;              // KAVLO_KAVLO_ID
  std::string Identifier;      // KAVLO_IDENTIFIER
  std::string ActivationCode;  // KAVLO_ACTIVATION_CODE
  std::vector<peripheral::CompactPeripheral> Peripherals;
};

// The short form of every record in the registry, in its walk order.
std::vector<peripheral::CompactPeripheral> getConnectedPeripherals();

// A printer's last known state as the page shows it.
struct PrinterState {
  std::string PeripheralUid;
  std::string Name;
  std::string
      State;  // "ready", "paper low", "paper out", "cover open", "offline", "error", "unknown"
  std::string ReadAt;  // the date as the page writes dates; "not yet" before its first job
};

// Every attached printer's last known state, in the registry's walk order.
std::vector<PrinterState> getPrinterStates();

// The three identity values (empty when unset) read under one hold of the
// environment lock, which the loader holds for a whole load, so the page
// never shows half of one load and half of another; then the peripherals.
kavlo readKavloConf();

}  // namespace stats
