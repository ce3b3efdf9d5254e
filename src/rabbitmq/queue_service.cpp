#include "rabbitmq/queue_service.h"

#include <exception>
#include <mutex>
#include <thread>

#include "common/logger.h"
#include "rabbitmq/connection.h"

namespace rabbitmq {

namespace {

constexpr const char* kUnknownRequest = "unknown request";

std::mutex& QueueListLock() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, bool>& Queues() {
  static auto* queues = new std::map<std::string, bool>();  // lives for the process
  return *queues;
}

void AddToQueueList(const std::string& name) {
  std::lock_guard lock(QueueListLock());
  Queues()[name] = true;
}

// The request worker: one request at a time, in arrival order, until the
// service is stopped. It takes the requests straight from the consumer, which
// outlives every link loss: the same stream of deliveries for the life of the
// service.
void RequestWorker(std::shared_ptr<Channel> channel, std::shared_ptr<Deliveries> requests,
                   Handler action, common::Context stop) {
  while (auto request = requests->Take(stop)) HandleRequest(*channel, action, *request);
}

}  // namespace

std::map<std::string, bool> QueueList() {
  std::lock_guard lock(QueueListLock());
  return Queues();
}

void HandleRequest(Channel& channel, const Handler& action, const Delivery& request) {
  std::string reply = kUnknownRequest;
  if (action) {
    try {
      reply = action(request.body).reply;
    } catch (const std::exception& e) {
      // A handler must not take the service down with it.
      common::log::Printf("%s: %s", "Request handler failed", e.what());
      reply.clear();
    }
  }
  // Only the content type and the correlation id are set on a reply.
  Publishing msg;
  msg.properties.content_type = "text/plain";
  msg.properties.correlation_id = request.properties.correlation_id;
  msg.body = std::move(reply);
  // Without a reply-to the reply goes to the default exchange with an empty
  // routing key, where the broker drops it.
  const std::string& to =
      request.properties.reply_to ? *request.properties.reply_to : std::string();
  auto [published, acked] = channel.PublishAndAck("", to, msg, request);
  if (!published) common::log::Printf("%s: %s", "Failed to publish a message", published.error());
  if (!acked) common::log::Printf("%s: %s", "Failed to acknowledge a message", acked.error());
}

void ServeQueue(Connection& conn, const std::string& queue, Handler action,
                const common::Context& stop) {
  auto opened = conn.Channel();
  if (!opened) {
    common::log::Printf("%s: %s", "Failed to open a channel", opened.error());
    return;
  }
  std::shared_ptr<Channel> channel = std::move(*opened);
  // From here on, a failed set-up closes the channel again.
  auto declared =
      channel->QueueDeclare(queue, true, false, false, false, Table{{"x-queue-type", "classic"}});
  if (!declared) {
    common::log::Printf("%s: %s", "Failed to declare a queue", declared.error());
    (void)channel->Close();
    return;
  }
  if (auto qos = channel->Qos(1, 0, false); !qos) {
    common::log::Printf("%s: %s", "Failed to set QoS", qos.error());
    (void)channel->Close();
    return;
  }
  const std::string name = declared->name;
  auto requests = channel->Consume(name, "consumer-" + name, false, true, false, false);
  std::thread worker(RequestWorker, channel, requests, std::move(action), stop);
  common::log::Printf("Open queue: %s", queue);
  AddToQueueList(queue);

  // The service runs for the life of the process; only tests stop it.
  stop.Wait();
  worker.join();
  (void)channel->Close();
}

}  // namespace rabbitmq
