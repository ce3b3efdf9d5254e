// The status outbox: the one owner of what the back end is told about the
// peripherals. Whoever learns a peripheral's state hands it over with Keep
// and goes on; one sender, Run on a thread of its own, tells the back end,
// one update at a time, oldest first, so that a slow back end holds up
// nothing but the sender. It holds values, never devices.
//
// What it holds, per peripheral, under one lock:
//   - kept:      the latest status the back end is still to be told (at most
//                one), with the order in which it was kept;
//   - in flight: the copy of a kept status that the sender is sending now
//                (at most one in all: there is one sender);
//   - settled:   the status the back end last answered for good: taken
//                (2xx), or refused for good (400, 401, 403, 404: the same
//                update would be refused again).
// The one order in which they change:
//   1. Keep writes kept, unless the status was read before one kept already
//      (`seen` orders the statuses of a peripheral by what caused them: the
//      latest state of the device wins whichever thread tells it first), or
//      unless it equals settled with nothing in flight (nothing to tell;
//      a kept status is then void and dropped);
//   2. the sender copies a kept status into in flight in the same hold of
//      the lock, so no Keep can fall between the copy and the mark;
//   3. the answer settles it: taken, the kept status is dropped when it
//      equals what was sent (a different one came meanwhile and is sent
//      next); refused, it is dropped only when nothing newer came; any
//      other answer (none, 408, 429, 5xx, ...) leaves it kept, marked as
//      tried, for the next Retry.
// Nothing is sent and no line logged under the lock.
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
// Threads: any thread keeps; the sender (`Run`, or `SendDue` called by one
// thread at a time) sends and logs, so a peripheral's lines come in the
// order of its updates.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "peripheral/status_update.h"

namespace supervisor {

class StatusOutbox {
 public:
  // What sends one update to the back end and tells how it went; gives up
  // when the context is cancelled; logs nothing.
  using Sender = std::function<peripheral::StatusUpdateOutcome(const peripheral::StatusUpdate&,
                                                               const common::Context&)>;
  // Whether a kept status may be sent now (its peripheral is registered and
  // the box is connected); one that may not waits for a later Retry.
  using Due = std::function<bool(const peripheral::StatusUpdate&)>;

  StatusOutbox(Sender send, Due due) : send_(std::move(send)), due_(std::move(due)) {}
  StatusOutbox(const StatusOutbox&) = delete;
  StatusOutbox& operator=(const StatusOutbox&) = delete;

  // Keeps `update` as the latest status of its peripheral (step 1 above)
  // and wakes the sender. Never waits on the network.
  void Keep(const peripheral::StatusUpdate& update, std::uint64_t seen = 0);
  // Wakes the sender for every kept status, the ones that failed and the
  // ones that were not due included: the passes' pace is the retry pace.
  void Retry();

  // The sender: sends what is due whenever Keep or Retry asks, until `stop`
  // is cancelled, which also cuts off an update being sent.
  void Run(const common::Context& stop);
  // One round of the sender: each kept status that is due and was not tried
  // since the last Retry, oldest first, sent once.
  void SendDue(const common::Context& stop = common::Context::Background());

  // The kept statuses, oldest first.
  std::vector<peripheral::StatusUpdate> Kept() const;

 private:
  struct Entry {
    peripheral::StatusUpdate update;
    std::uint64_t order = 0;
    bool tried = false;  // failed since the last Retry
  };
  // A peripheral whose updates have failed since the last one taken.
  struct Failing {
    std::string way;   // the action and answer status of the last failure said
    int attempts = 0;  // failed attempts since the last update taken
  };

  // The kept statuses, oldest first; only those not tried since the last
  // Retry when `untriedOnly`. Caller holds the lock.
  std::vector<Entry> inOrderLocked(bool untriedOnly) const;
  // After the back end answered `sent`: settles it (step 3 above) and
  // returns the line to log, empty when there is nothing new to say. Caller
  // holds the lock.
  std::string settleLocked(const Entry& sent, const peripheral::StatusUpdateOutcome& outcome);

  const Sender send_;
  const Due due_;
  mutable std::mutex mu_;
  std::condition_variable asked_;  // Keep or Retry has work for the sender
  bool work_ = false;
  std::map<std::string, Entry> kept_;  // by peripheral uid
  std::string inFlight_;               // the peripheral whose update is being sent
  std::map<std::string, std::optional<peripheral::KavloPeripheralStatusENUM>> settled_;
  // By peripheral uid: the newest `seen` given, and the run of failures.
  std::map<std::string, std::uint64_t> newest_;
  std::map<std::string, Failing> failing_;
  std::uint64_t order_ = 0;
};

}  // namespace supervisor
