#include "rabbitmq/queue_services.h"

#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/thread_name.h"
#include "rabbitmq/connection.h"

namespace rabbitmq {

QueueServices::~QueueServices() {
  (void)Stop(std::chrono::steady_clock::time_point::max());
}

bool QueueServices::Ensure(const std::shared_ptr<Connection>& conn, const std::string& queue,
                           Handler action) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  reapEnded();
  if (services_.count(queue) != 0) return false;
  auto service = std::make_shared<Service>();
  service->thread = std::thread([conn, queue, service, action = std::move(action)]() mutable {
    common::NameThisThread(common::kQueueWorkerThread);
    conn->Serve(queue, std::move(action), service->stop, &service->running);
    {
      std::lock_guard ended(service->mu);
      service->ended = true;
    }
    service->endedCv.notify_all();
  });
  services_.emplace(queue, std::move(service));
  return true;
}

bool QueueServices::Running(const std::string& queue) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(queue);
  return it != services_.end() && !it->second->Ended();
}

void QueueServices::reapEnded() {
  for (auto it = services_.begin(); it != services_.end();) {
    if (it->second->Ended()) {
      it->second->thread.join();
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
}

bool QueueServices::Stop(std::chrono::steady_clock::time_point deadline,
                         const common::Context& cut) {
  std::vector<std::pair<std::string, std::shared_ptr<Service>>> stopping;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [name, service] : services_) stopping.emplace_back(name, service);
    services_.clear();
  }
  for (const auto& entry : stopping) entry.second->stop.Cancel();
  bool allEnded = true;
  for (const auto& entry : stopping) {
    const std::string& name = entry.first;
    const std::shared_ptr<Service>& service = entry.second;
    bool ended;
    {
      const auto wake = cut.OnCancel([service] {
        { std::lock_guard lock(service->mu); }
        service->endedCv.notify_all();
      });
      std::unique_lock lock(service->mu);
      const auto over = [&] { return service->ended || cut.Done(); };
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        service->endedCv.wait(lock, over);
      } else {
        service->endedCv.wait_until(lock, deadline, over);
      }
      ended = service->ended;
    }
    if (ended) {
      service->thread.join();
    } else {
      // Still carrying out a request past the bound: it holds its own
      // references, and the process that asked for the stop ends anyway.
      service->thread.detach();
      allEnded = false;
      if (const auto request = service->running.Get()) {
        common::log::Printf(
            "Request %s on queue %s cut off unacknowledged; the broker will deliver it again",
            request->correlation_id.value_or("(no correlation id)"), name);
      }
    }
  }
  return allEnded;
}

}  // namespace rabbitmq
