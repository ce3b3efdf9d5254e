// The status outbox: the one owner of what the back end is told about the
// peripherals. It keeps, for each peripheral, the latest status the back end
// has not taken yet, in the order the statuses were seen, and sends one
// update at a time, so that the back end gets a peripheral's statuses in the
// order they were seen and the latest stays. It holds values, never devices.
//
// Threads: the peripheral event worker and the reconciliation passes keep
// and send; one lock guards the kept statuses and who is sending, and no
// update is sent under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peripheral/status_update.h"

namespace supervisor {

class StatusOutbox {
 public:
  // What sends one update to the back end and tells how it went.
  using Sender = std::function<peripheral::StatusUpdateOutcome(const peripheral::StatusUpdate&)>;

  explicit StatusOutbox(Sender send) : send_(std::move(send)) {}
  StatusOutbox(const StatusOutbox&) = delete;
  StatusOutbox& operator=(const StatusOutbox&) = delete;

  // Keeps `update` as the latest status of its peripheral, replacing one
  // not yet sent, to be sent by a later SendKept.
  void Keep(const peripheral::StatusUpdate& update);
  // Keeps `update` and sends it once no other update is being sent; forgets
  // it when the back end took it, unless a different status of the same
  // peripheral came meanwhile.
  peripheral::StatusUpdateOutcome Send(const peripheral::StatusUpdate& update);
  // Sends the kept statuses, oldest first, that `due` accepts (those of
  // peripherals the back end knows), each as Send does; tells `failed` of
  // each that did not get through. One that another sender took meanwhile
  // is skipped.
  void SendKept(const std::function<bool(const peripheral::StatusUpdate&)>& due,
                const std::function<void(const peripheral::StatusUpdate&)>& failed);

  // The kept statuses, oldest first.
  std::vector<peripheral::StatusUpdate> Kept() const;

 private:
  struct Entry {
    peripheral::StatusUpdate update;
    std::uint64_t order = 0;
  };
  void keepLocked(const peripheral::StatusUpdate& update);
  // Waits for the sending turn and takes it. Caller holds `lock`.
  void takeTurn(std::unique_lock<std::mutex>& lock);
  // Gives the turn back and unlocks; when the back end `taken` the update,
  // first forgets its peripheral's entry if that still holds the same
  // status.
  void giveTurn(std::unique_lock<std::mutex>& lock, const peripheral::StatusUpdate& update,
                bool taken);

  const Sender send_;
  mutable std::mutex mu_;
  std::condition_variable turn_;  // the sending turn is free
  bool sending_ = false;
  std::map<std::string, Entry> kept_;  // by peripheral uid
  std::uint64_t seen_ = 0;
};

}  // namespace supervisor
