// The queue services of the process, one per queue name for the life of the
// process: a peripheral unplugged and plugged in again keeps the service its
// queue already has (its handler reaches the device afresh for each
// request), so replugs cost no threads and no second consumer.
//
// Threads: one per service, which sets the service up and waits (the
// service's request worker is its own). A service whose set-up failed ends
// its thread; the next Ensure for that queue starts it again. Everything
// started here is stopped and joined by Stop or the destructor.
#pragma once

#include <atomic>
#include <chrono>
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
  // Whether a service of `queue` runs (set up, or being set up).
  bool Running(const std::string& queue) const;
  // How many services run.
  std::size_t Size() const;

  // Stops taking requests on every queue; a request whose handler is running
  // is finished, replied to and acknowledged. Waits until `deadline` at the
  // latest; returns whether every service ended by then (the ones that did
  // not are left running, for a process that ends anyway).
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Service {
    common::Context stop = common::Context::Background();
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  // Joins and forgets the services whose thread has ended. Caller holds mu_.
  void reapEnded();

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Service>> services_;
  bool stopped_ = false;
};

}  // namespace rabbitmq
