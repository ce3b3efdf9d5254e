// The queue services of the process, one per queue name for the life of the
// process: a peripheral unplugged and plugged in again keeps the service its
// queue already has (its handler reaches the device afresh for each
// request), so replugs cost no threads and no second consumer.
//
// Threads: one per service ("queue-worker"), which sets its queue up and
// then carries out its requests. A declaration the broker refuses is tried
// again by the same thread at the link's retry pace, the service running
// meanwhile, so a queue that cannot be declared costs one thread and one
// log line, not a thread and a line on every pass. A service whose set-up
// failed otherwise (no channel, the prefetch refused) ends its thread; the
// next Ensure for that queue starts it again. Everything started here is
// stopped and joined by Stop or the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context.h"
#include "rabbitmq/queue_service.h"

namespace rabbitmq {

class Connection;

class QueueServices {
 public:
  QueueServices() = default;
  // Stops every service, waiting for each without a bound.
  ~QueueServices();
  QueueServices(const QueueServices&) = delete;
  QueueServices& operator=(const QueueServices&) = delete;

  // Starts the service of `queue` on `conn` with `action`, unless one is
  // running already (then nothing changes, not even its handler); returns
  // whether it started one. After Stop it starts nothing.
  bool Ensure(const std::shared_ptr<Connection>& conn, const std::string& queue, Handler action);
  // Whether a service of `queue` runs (set up, or being set up, which
  // includes declaring its queue again after refusals).
  bool Running(const std::string& queue) const;

  // Stops taking requests on every queue; a request whose handler is running
  // is finished, replied to and acknowledged. Waits until `deadline` at the
  // latest, or until `cut` is cancelled; returns whether every service ended
  // by then (the ones that did not are left running, for a process that
  // ends anyway). Each request cut off so is one log line with its queue
  // and correlation id: "Request <correlation id> on queue <queue> cut off
  // unacknowledged; the broker will deliver it again".
  bool Stop(std::chrono::steady_clock::time_point deadline,
            const common::Context& cut = common::Context::Background());

 private:
  // What a service's thread shares with its owner; the thread keeps it
  // alive also when it is left running past a stop.
  struct Service {
    common::Context stop = common::Context::Background();
    RunningRequest running;
    std::thread thread;
    std::mutex mu;
    std::condition_variable endedCv;
    bool ended = false;  // guarded by mu
    bool Ended() {
      std::lock_guard lock(mu);
      return ended;
    }
  };
  // Joins and forgets the services whose thread has ended. Caller holds mu_.
  void reapEnded();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Service>> services_;
  bool stopped_ = false;
};

}  // namespace rabbitmq
