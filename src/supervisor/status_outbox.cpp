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
  {
    std::lock_guard lock(mu_);
    const std::string& uid = update.PeripheralUid;
    std::uint64_t& newest = newest_[uid];
    if (seen < newest) return;  // overtaken by what was seen since
    newest = seen;
    const auto settled = settled_.find(uid);
    if (inFlight_ != uid && settled != settled_.end() && settled->second == update.Status) {
      kept_.erase(uid);
      return;
    }
    const auto kept = kept_.find(uid);
    // The same status again keeps its place (and its tried mark) in the
    // order: a pass that tells every state does not reorder the outbox.
    if (kept != kept_.end() && kept->second.update == update) return;
    kept_.insert_or_assign(uid, Entry{update, ++order_, false});
    work_ = true;
  }
  asked_.notify_all();
}

void StatusOutbox::Retry() {
  {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return;  // no wake-up at rest
    for (auto& [uid, entry] : kept_) entry.tried = false;
    work_ = true;
  }
  asked_.notify_all();
}

void StatusOutbox::Run(const common::Context& stop) {
  const auto wake = stop.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    asked_.notify_all();
  });
  while (!stop.Done()) {
    {
      std::unique_lock lock(mu_);
      asked_.wait(lock, [&] { return work_ || stop.Done(); });
      work_ = false;
    }
    SendDue(stop);
  }
}

std::vector<StatusOutbox::Entry> StatusOutbox::inOrderLocked(bool untriedOnly) const {
  std::vector<Entry> out;
  for (const auto& [uid, entry] : kept_) {
    if (!untriedOnly || !entry.tried) out.push_back(entry);
  }
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.order < b.order; });
  return out;
}

void StatusOutbox::SendDue(const common::Context& stop) {
  std::vector<Entry> candidates;
  {
    std::lock_guard lock(mu_);
    candidates = inOrderLocked(true);
  }
  for (const Entry& candidate : candidates) {
    if (stop.Done()) return;
    // Whether the peripheral is known to the back end, asked without the
    // lock: it may ask the broker.
    if (!due_(candidate.update)) continue;
    std::unique_lock lock(mu_);
    auto it = kept_.find(candidate.update.PeripheralUid);
    if (it == kept_.end() || it->second.tried) continue;  // settled or tried meanwhile
    const Entry sent = it->second;                        // the latest of that peripheral
    inFlight_ = sent.update.PeripheralUid;
    lock.unlock();

    const StatusUpdateOutcome outcome = send_(sent.update, stop);

    lock.lock();
    inFlight_.clear();
    // Cut off by the stop: nothing was learnt, nothing is said.
    if (stop.Done()) return;
    const std::string line = settleLocked(sent, outcome);
    lock.unlock();
    if (!line.empty()) common::log::Println(line);
  }
}

std::string StatusOutbox::settleLocked(const Entry& sent, const StatusUpdateOutcome& outcome) {
  const StatusUpdate& update = sent.update;
  const std::string& uid = update.PeripheralUid;
  auto it = kept_.find(uid);
  if (it != kept_.end()) {
    using Kind = StatusUpdateOutcome::Kind;
    switch (outcome.kind) {
      case Kind::Taken:  // a kept status equal to the one the back end has now is done
        if (it->second.update.Status == update.Status) kept_.erase(it);
        break;
      case Kind::Refused:  // only what was sent: a status seen since is newer
        if (it->second.order == sent.order) kept_.erase(it);
        break;
      case Kind::Retry:
        if (it->second.order == sent.order) it->second.tried = true;
        break;
    }
  }
  if (outcome.kind != StatusUpdateOutcome::Kind::Retry) settled_[uid] = update.Status;

  const char* action = Action(update);
  if (outcome.Taken()) {
    auto failing = failing_.find(uid);
    if (failing == failing_.end()) return "";
    const int attempts = failing->second.attempts;
    failing_.erase(failing);
    return fmt::format("[api][{}] peripheral {} updated after {} failed attempt{}", action,
                       update.VidPid(), attempts, attempts == 1 ? "" : "s");
  }
  Failing& failing = failing_[uid];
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

std::vector<StatusUpdate> StatusOutbox::Kept() const {
  std::vector<StatusUpdate> out;
  std::lock_guard lock(mu_);
  for (const Entry& e : inOrderLocked(false)) out.push_back(e.update);
  return out;
}

}  // namespace supervisor
