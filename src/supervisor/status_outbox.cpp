#include "supervisor/status_outbox.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/logger.h"

namespace supervisor {

using peripheral::StatusUpdate;
using peripheral::StatusUpdateOutcome;

namespace {

// The action of the log lines: the back end learns that the peripheral
// came ("add") or went ("remove").
const char* Action(const StatusUpdate& update) {
  return update.Status == apispec_v2::kUnavailable ? "remove" : "add";
}

}  // namespace

void StatusOutbox::Keep(const StatusUpdate& update, std::uint64_t seen) {
  std::lock_guard lock(mu_);
  keepLocked(update, seen);
}

std::optional<StatusOutbox::Entry> StatusOutbox::keepLocked(const StatusUpdate& update,
                                                            std::uint64_t seen) {
  const std::string& uid = update.PeripheralUid;
  std::uint64_t& newest = newest_[uid];
  if (seen < newest) return std::nullopt;  // overtaken by what was seen since
  newest = seen;
  // What the back end took last, with nothing on the way that may change
  // it: there is nothing to tell, and a status kept before is void.
  const auto taken = taken_.find(uid);
  if (inFlight_ != uid && taken != taken_.end() && taken->second == update.Status) {
    kept_.erase(uid);
    return std::nullopt;
  }
  Entry entry{update, ++order_};
  kept_.insert_or_assign(uid, entry);
  return entry;
}

void StatusOutbox::takeTurn(std::unique_lock<std::mutex>& lock) {
  turn_.wait(lock, [&] { return !sending_; });
  sending_ = true;
}

std::string StatusOutbox::settleLocked(const Entry& sent, const StatusUpdateOutcome& outcome) {
  const StatusUpdate& update = sent.update;
  auto it = kept_.find(update.PeripheralUid);
  if (it != kept_.end()) {
    // Taken: a kept status equal to the one the back end has now is done.
    // Refused: only what was sent is dropped; a status seen since is newer.
    const bool done =
        outcome.kind == StatusUpdateOutcome::Kind::Taken
            ? it->second.update.Status == update.Status
            : outcome.kind == StatusUpdateOutcome::Kind::Refused && it->second.order == sent.order;
    if (done) kept_.erase(it);
  }

  if (outcome.Taken()) taken_[update.PeripheralUid] = update.Status;

  const char* action = Action(update);
  if (outcome.Taken()) {
    auto failing = failing_.find(update.PeripheralUid);
    if (failing == failing_.end()) return "";
    const int attempts = failing->second.attempts;
    failing_.erase(failing);
    return fmt::format("[api][{}] peripheral {} updated after {} failed attempt{}", action,
                       update.VidPid(), attempts, attempts == 1 ? "" : "s");
  }
  Failing& failing = failing_[update.PeripheralUid];
  ++failing.attempts;
  // The answer's status, not the reason's text, tells whether it failed the
  // same way: network errors name varying times and ports.
  std::string way = fmt::format("{} {}", action, outcome.status);
  if (way == failing.way) return "";
  failing.way = std::move(way);
  const bool refused = outcome.kind == StatusUpdateOutcome::Kind::Refused;
  return fmt::format("[api][{}] failed to update peripheral {}: {}{}", action, update.VidPid(),
                     outcome.reason, refused ? "; not sent again" : "");
}

void StatusOutbox::giveTurn(std::unique_lock<std::mutex>& lock, const std::string& line) {
  if (!line.empty()) {
    lock.unlock();
    common::log::Println(line);
    lock.lock();
  }
  sending_ = false;
  inFlight_.clear();
  lock.unlock();
  turn_.notify_all();
}

std::optional<StatusUpdateOutcome> StatusOutbox::Send(const StatusUpdate& update,
                                                      std::uint64_t seen) {
  std::unique_lock lock(mu_);
  takeTurn(lock);
  const std::optional<Entry> sent = keepLocked(update, seen);
  if (!sent) {
    giveTurn(lock, "");
    return std::nullopt;
  }
  inFlight_ = update.PeripheralUid;
  lock.unlock();
  StatusUpdateOutcome outcome = send_(update);
  lock.lock();
  giveTurn(lock, settleLocked(*sent, outcome));
  return outcome;
}

void StatusOutbox::SendKept(const std::function<bool(const StatusUpdate&)>& due) {
  for (const StatusUpdate& candidate : Kept()) {
    std::unique_lock lock(mu_);
    takeTurn(lock);
    auto it = kept_.find(candidate.PeripheralUid);
    if (it == kept_.end()) {  // sent meanwhile
      giveTurn(lock, "");
      continue;
    }
    const Entry sent = it->second;  // the latest of that peripheral
    lock.unlock();
    if (!due(sent.update)) {
      lock.lock();
      giveTurn(lock, "");
      continue;
    }
    lock.lock();
    inFlight_ = sent.update.PeripheralUid;
    lock.unlock();
    StatusUpdateOutcome outcome = send_(sent.update);
    lock.lock();
    giveTurn(lock, settleLocked(sent, outcome));
  }
}

std::vector<StatusUpdate> StatusOutbox::Kept() const {
  std::vector<const Entry*> entries;
  std::lock_guard lock(mu_);
  for (const auto& [uid, entry] : kept_) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<StatusUpdate> out;
  for (const Entry* e : entries) out.push_back(e->update);
  return out;
}

}  // namespace supervisor
