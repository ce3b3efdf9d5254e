// The enrolment of the box, step by step, as each reconciliation pass works
// through it: the box created in the back end, its activation code printed
// and the connection string awaited, the API token fetched, the broker
// dialled. Owns the activation receipt's state.
//
// Threads: the reconciliation loop ("reconcile") runs the steps; the
// print-queue worker reports whether the activation receipt came out.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/result.h"
#include "supervisor/box_state.h"

namespace supervisor {

class Enrolment {
 public:
  explicit Enrolment(BoxState& state) : state_(state) {}
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;

  // The steps after the health check, in their fixed order, each only while
  // its predicate says it is needed; ends at the first that fails (or when
  // the configuration no longer loads). Returns whether the box is enrolled
  // and dialled.
  bool Steps();

 private:
  common::Result<std::string> createKavloInCore();
  common::Status awaitConnection();
  // Queues the activation receipt on the print queue unless it was printed
  // or is queued, when a receipt printer is attached.
  void printActivationReceipt(const std::string& code);
  common::Status fetchToken();
  common::Status connectToMessageQueue();

  BoxState& state_;
  // The activation receipt: not printed yet, on the print queue, or printed.
  // Only a receipt that came out counts: one that failed (a stall, a jam) is
  // queued again on a later pass. The print-queue worker reports the outcome
  // through the shared state; the loop alone reads and changes it otherwise.
  // In memory only: a restarted process prints the code again.
  enum ActivationReceipt : int { kNotPrinted, kQueued, kPrinted, kFailed };
  std::shared_ptr<std::atomic<int>> activationReceipt_ =
      std::make_shared<std::atomic<int>>(kNotPrinted);
};

}  // namespace supervisor
