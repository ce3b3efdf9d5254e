#include "peripheral/peripheral.h"

#include <fmt/format.h>

#include "common/logger.h"

namespace peripheral {

Peripheral::Peripheral(const Peripheral& other) {
  *this = other;
}

Peripheral& Peripheral::operator=(const Peripheral& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_, other.mu_);
  Event = other.Event;
  KavloUid = other.KavloUid;
  PeripheralUid = other.PeripheralUid;
  VendorId = other.VendorId;
  ProductId = other.ProductId;
  Type = other.Type;
  Status = other.Status;
  Name = other.Name;
  Device = other.Device;
  Supported = other.Supported;
  return *this;
}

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

StatusUpdate Peripheral::ToStatusUpdate() const {
  const Peripheral record = Snapshot();
  return StatusUpdate{record.KavloUid, record.PeripheralUid, record.VendorId, record.ProductId,
                      record.Name,     record.Type,          record.Status};
}

bool Peripheral::IsConnected() const {
  return Peripherals().Contains(GetVidPid());
}

bool Peripheral::isCashDrawer() const {
  return Type == apispec_v2::kCashDrawer;
}

bool Peripheral::isPrinter() const {
  return Type == apispec_v2::kReceiptPrinter || Type == apispec_v2::kBarcodePrinter ||
         Type == apispec_v2::kRegularPrinter;
}

CompactPeripheral Peripheral::toCompactPeripheral() const {
  std::lock_guard lock(mu_);
  return CompactPeripheral{Event, PeripheralUid, Type, Name, Supported};
}

void Peripheral::PrintInfo() const {
  const CompactPeripheral c = toCompactPeripheral();
  common::log::Printf(
      "%s\n", fmt::format("{{Event:{} PeripheralUid:{} Type:{} Name:{} Supported:{}}}", c.Event,
                          c.PeripheralUid, c.Type, c.Name, c.Supported));
}

Peripheral Peripheral::Snapshot() const {
  return *this;
}

void Peripheral::MarkRemoved() {
  std::lock_guard lock(mu_);
  Event = kEventRemove;
  Status = apispec_v2::kUnavailable;
}

bool Registry::Insert(std::shared_ptr<Peripheral> p) {
  const std::string key = p->GetVidPid();
  std::lock_guard lock(mu_);
  return entries_.emplace(key, std::move(p)).second;
}

std::shared_ptr<Peripheral> Registry::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  auto p = std::move(it->second);
  entries_.erase(it);
  return p;
}

std::shared_ptr<Peripheral> Registry::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

bool Registry::Contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return entries_.count(key) != 0;
}

std::vector<std::shared_ptr<Peripheral>> Registry::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Peripheral>> out;
  out.reserve(entries_.size());
  for (const auto& [key, p] : entries_) out.push_back(p);
  return out;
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
