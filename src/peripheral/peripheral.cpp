/*
 * Derives a peripheral's identifying texts and short forms from its record, and keeps the locked
 * map of attached drivers. Insert files a driver under GetVidPid, the same text ServeRequest looks
 * it up by, so both depend on its format. Insert and Remove change map and version under one lock,
 * which lets Look return a matching pair.
 */
#include "peripheral/peripheral.h"

#include <fmt/format.h>

#include "common/logger.h"

namespace peripheral {

std::string Peripheral::GetVidPid() const {
  return fmt::format("{}:{}", VendorId, ProductId);
}

std::string Peripheral::Uid() const {
  return fmt::format("{}-{}-{}", KavloUid, VendorId, ProductId);
}

std::string Peripheral::MessageQueueName() const {
  return Uid();
}

std::string Peripheral::RegistrationEntry() const {
  return VendorId + ProductId;
}

StatusUpdate Peripheral::WithStatus(KavloPeripheralStatusENUM status) const {
  return StatusUpdate{KavloUid, Uid(), VendorId, ProductId, Name, Type, status};
}

bool Peripheral::isCashDrawer() const {
  return Type == apispec_v2::kCashDrawer;
}

bool Peripheral::isPrinter() const {
  return Type == apispec_v2::kReceiptPrinter || Type == apispec_v2::kBarcodePrinter ||
         Type == apispec_v2::kRegularPrinter;
}

CompactPeripheral Peripheral::Compact(const std::string& event) const {
  // Matched by position: Event, PeripheralUid and Name are all strings, so swapping two would
  // still compile.
  return CompactPeripheral{event, Uid(), Type, Name, Supported};
}

void PrintInfo(const CompactPeripheral& c) {
  common::log::Printf(
      "%s\n", fmt::format("{{Event:{} PeripheralUid:{} Type:{} Name:{} Supported:{}}}", c.Event,
                          c.PeripheralUid, c.Type, c.Name, c.Supported));
}

bool Registry::Insert(std::shared_ptr<Driver> p) {
  // The key is read first because the emplace below moves from p.
  const std::string key = p->Record().GetVidPid();
  std::lock_guard lock(mu_);
  // A taken key leaves the attached driver and the version as they were.
  const bool inserted = entries_.emplace(key, std::move(p)).second;
  if (inserted) ++version_;
  return inserted;
}

std::shared_ptr<Driver> Registry::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  // Moved out before the erase, so the driver outlives its entry and passes to the caller.
  auto p = std::move(it->second);
  entries_.erase(it);
  ++version_;
  return p;
}

std::shared_ptr<Driver> Registry::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The shared_ptr is copied under the lock, so the driver stays alive for the caller even if
  // Remove takes it out meanwhile.
  return it == entries_.end() ? nullptr : it->second;
}

bool Registry::Contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return entries_.count(key) != 0;
}

std::vector<std::shared_ptr<Driver>> Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Driver>> out;
  out.reserve(entries_.size());
  for (const auto& [key, p] : entries_) out.push_back(p);
  return out;
}

Registry::View Registry::Look() const {
  std::lock_guard lock(mu_);
  View view;
  // Read under the same lock as the drivers; separate Snapshot and Version calls could have a
  // change fall between them.
  view.version = version_;
  for (const auto& [key, p] : entries_) view.drivers.push_back(p);
  return view;
}

std::uint64_t Registry::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

Registry& Peripherals() {
  static auto* registry = new Registry();  // lives for the process: workers use it during exit
  return *registry;
}

PrintJobQueue& PrintQueue() {
  static auto* queue = new PrintJobQueue(kPrintQueueCapacity);  // likewise
  return *queue;
}

}  // namespace peripheral
