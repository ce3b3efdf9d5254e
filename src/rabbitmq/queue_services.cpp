#include "rabbitmq/queue_services.h"

#include <vector>

#include "common/thread_name.h"
#include "rabbitmq/connection.h"

namespace rabbitmq {

namespace {
// How often Stop looks whether the services it waits for have ended.
constexpr std::chrono::milliseconds kStopPoll{20};
}  // namespace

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
    common::NameThisThread("queue-service");
    conn->Serve(queue, std::move(action), service->stop);
    service->ended = true;
  });
  services_.emplace(queue, std::move(service));
  return true;
}

bool QueueServices::Running(const std::string& queue) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(queue);
  return it != services_.end() && !it->second->ended;
}

std::size_t QueueServices::Size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [name, service] : services_) n += service->ended ? 0 : 1;
  return n;
}

void QueueServices::reapEnded() {
  for (auto it = services_.begin(); it != services_.end();) {
    if (it->second->ended) {
      it->second->thread.join();
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
}

bool QueueServices::Stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Service>> stopping;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [name, service] : services_) stopping.push_back(service);
    services_.clear();
  }
  for (const auto& service : stopping) service->stop.Cancel();
  bool allEnded = true;
  for (const auto& service : stopping) {
    while (!service->ended && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kStopPoll);
    }
    if (service->ended) {
      service->thread.join();
    } else {
      // Still carrying out a request past the bound: it holds its own
      // references, and the process that asked for the stop ends anyway.
      service->thread.detach();
      allEnded = false;
    }
  }
  return allEnded;
}

}  // namespace rabbitmq
