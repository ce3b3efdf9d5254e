#include "supervisor/status_outbox.h"

#include <algorithm>
#include <optional>

namespace supervisor {

using peripheral::StatusUpdate;

void StatusOutbox::Keep(const StatusUpdate& update) {
  std::lock_guard lock(mu_);
  keepLocked(update);
}

void StatusOutbox::keepLocked(const StatusUpdate& update) {
  kept_.insert_or_assign(update.PeripheralUid, Entry{update, ++seen_});
}

void StatusOutbox::takeTurn(std::unique_lock<std::mutex>& lock) {
  turn_.wait(lock, [&] { return !sending_; });
  sending_ = true;
}

void StatusOutbox::giveTurn(std::unique_lock<std::mutex>& lock, const StatusUpdate& update,
                            bool taken) {
  if (taken) {
    auto it = kept_.find(update.PeripheralUid);
    if (it != kept_.end() && it->second.update.Status == update.Status) kept_.erase(it);
  }
  sending_ = false;
  lock.unlock();
  turn_.notify_all();
}

peripheral::StatusUpdateOutcome StatusOutbox::Send(const StatusUpdate& update) {
  std::unique_lock lock(mu_);
  takeTurn(lock);
  keepLocked(update);
  lock.unlock();
  peripheral::StatusUpdateOutcome sent = send_(update);
  lock.lock();
  giveTurn(lock, update, sent.Taken());
  return sent;
}

void StatusOutbox::SendKept(const std::function<bool(const StatusUpdate&)>& due,
                            const std::function<void(const StatusUpdate&)>& failed) {
  for (const StatusUpdate& candidate : Kept()) {
    std::unique_lock lock(mu_);
    takeTurn(lock);
    auto it = kept_.find(candidate.PeripheralUid);
    if (it == kept_.end()) {  // sent meanwhile
      giveTurn(lock, candidate, false);
      continue;
    }
    const StatusUpdate update = it->second.update;  // the latest of that peripheral
    lock.unlock();
    std::optional<peripheral::StatusUpdateOutcome> sent;
    if (due(update)) sent = send_(update);
    lock.lock();
    giveTurn(lock, update, sent && sent->Taken());
    if (sent && !sent->Taken()) failed(update);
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
