// The status outbox: the one owner of what the back end is told about the
// peripherals. It keeps, for each peripheral, the latest status the back end
// has not taken yet, in the order the statuses were seen, and sends one
// update at a time, so that the back end gets a peripheral's statuses in the
// order they were seen and the latest stays. It holds values, never devices.
//
// What the back end answered decides what becomes of an update: taken, it is
// forgotten; refused for good (400, 401, 403, 404), it is dropped, since the
// same request would be refused again; anything else (no answer, 408, 429,
// 5xx, ...) keeps it for the next SendKept.
//
// It is also the one place that says how the updates go, so that a back end
// that keeps failing costs one line, not one per pass. For each peripheral
// it logs:
//   - the first failure, and then a failure that differs from the last one
//     said (another answer status, no answer instead of one, or the other
//     status of the peripheral):
//       [api][add] failed to update peripheral 04b8:0202: <reason>
//     "remove" instead of "add" for an UNAVAILABLE status; a refusal ends
//     with "; not sent again";
//   - once an update goes through after failures:
//       [api][add] peripheral 04b8:0202 updated after 3 failed attempts
//
// Threads: the peripheral event worker and the reconciliation passes keep
// and send; one lock guards the kept statuses, what was said and who is
// sending, and no update is sent nor line logged under it. The sender of
// an update logs its line before it gives up its turn, so a peripheral's
// lines come in the order of its updates.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peripheral/status_update.h"

namespace supervisor {

class StatusOutbox {
 public:
  // What sends one update to the back end and tells how it went; logs
  // nothing.
  using Sender = std::function<peripheral::StatusUpdateOutcome(const peripheral::StatusUpdate&)>;

  explicit StatusOutbox(Sender send) : send_(std::move(send)) {}
  StatusOutbox(const StatusOutbox&) = delete;
  StatusOutbox& operator=(const StatusOutbox&) = delete;

  // Keeps `update` as the latest status of its peripheral, replacing one
  // not yet sent, to be sent by a later SendKept. `seen` orders the
  // statuses of a peripheral by what caused them (the registry's version
  // when it was read): one older than a status given before is dropped, so
  // the latest state of the device wins whichever thread tells it first. A
  // status the back end has already taken, with none on the way, is
  // nothing to tell: it is dropped too, and voids one kept before.
  void Keep(const peripheral::StatusUpdate& update, std::uint64_t seen = 0);
  // Keeps `update` and sends it once no other update is being sent. Forgets
  // it when the back end took it, unless a different status of the same
  // peripheral came meanwhile, and when the back end refused it for good,
  // unless any newer status of the peripheral came meanwhile. Nothing, and
  // nothing sent, when Keep would drop it.
  std::optional<peripheral::StatusUpdateOutcome> Send(const peripheral::StatusUpdate& update,
                                                      std::uint64_t seen = 0);
  // Sends the kept statuses, oldest first, that `due` accepts (those of
  // peripherals the back end knows), each as Send does. One that another
  // sender took meanwhile is skipped.
  void SendKept(const std::function<bool(const peripheral::StatusUpdate&)>& due);

  // The kept statuses, oldest first.
  std::vector<peripheral::StatusUpdate> Kept() const;

 private:
  struct Entry {
    peripheral::StatusUpdate update;
    std::uint64_t order = 0;
  };
  // A peripheral whose updates have failed since the last one taken.
  struct Failing {
    std::string way;   // the action and answer status of the last failure said
    int attempts = 0;  // failed attempts since the last update taken
  };

  // Keep's work; the entry kept, or nothing when dropped.
  std::optional<Entry> keepLocked(const peripheral::StatusUpdate& update, std::uint64_t seen);
  // Waits for the sending turn and takes it. Caller holds `lock`.
  void takeTurn(std::unique_lock<std::mutex>& lock);
  // After the back end answered `sent`: forgets or keeps its entry and
  // returns the line to log, empty when there is nothing new to say.
  // Caller holds the lock and the turn.
  std::string settleLocked(const Entry& sent, const peripheral::StatusUpdateOutcome& outcome);
  // Logs `line` unless empty, then gives the turn back and unlocks. Caller
  // holds `lock`.
  void giveTurn(std::unique_lock<std::mutex>& lock, const std::string& line);

  const Sender send_;
  mutable std::mutex mu_;
  std::condition_variable turn_;  // the sending turn is free
  bool sending_ = false;
  std::map<std::string, Entry> kept_;       // by peripheral uid
  std::map<std::string, Failing> failing_;  // by peripheral uid
  // By peripheral uid: the newest `seen` given, and the status the back end
  // took last.
  std::map<std::string, std::uint64_t> newest_;
  std::map<std::string, std::optional<peripheral::KavloPeripheralStatusENUM>> taken_;
  std::string inFlight_;  // the peripheral whose update is being sent
  std::uint64_t order_ = 0;
};

}  // namespace supervisor
