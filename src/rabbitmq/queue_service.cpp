#include "rabbitmq/queue_service.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/logger.h"
#include "rabbitmq/completed_requests.h"
#include "rabbitmq/connection.h"
#include "rabbitmq/errors.h"
#include "rabbitmq/message.h"
#include "rabbitmq/retry_wait.h"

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

// The headers of a failure reply (see HandlerResult).
Table FailureHeaders(const std::string& why, std::optional<std::int64_t> bytesSent) {
  Table headers{{"kavlo-error", why}};
  if (bytesSent) headers.emplace("kavlo-bytes-sent", *bytesSent);
  return headers;
}

// Runs the handler on a request body; the reply text it gives, or "unknown
// request" without a handler. A failure is one log line naming the queue and
// the reason, which the reply's headers carry too.
CompletedRequest CarryOut(const Handler& action, const std::string& body,
                          const std::string& queue) {
  CompletedRequest done{kUnknownRequest, "text/plain"};
  if (!action) return done;
  std::optional<std::string> why;
  std::optional<std::int64_t> bytesSent;
  try {
    HandlerResult result = action(body);
    done.reply = std::move(result.reply);
    if (result.error) {
      why = result.error->text();
      bytesSent = result.bytesSent;
    }
  } catch (const std::exception& e) {
    // A handler must not take the service down with it.
    why = e.what();
    done.reply.clear();
  }
  if (why) {
    common::log::Printf("Request on queue %s failed: %s", queue, *why);
    done.headers = FailureHeaders(*why, bytesSent);
  }
  return done;
}

// Publishes the reply to the request's reply-to with its correlation id and
// acknowledges the request, logging what fails.
void Reply(Channel& channel, const Delivery& request, const CompletedRequest& done) {
  // Only the content type, the correlation id and a failure's headers are
  // set on a reply.
  Publishing msg;
  msg.properties.content_type = done.content_type;
  msg.properties.correlation_id = request.properties.correlation_id;
  msg.properties.headers = done.headers;
  msg.body = done.reply;
  // Without a reply-to the reply goes to the default exchange with an empty
  // routing key, where the broker drops it.
  const std::string& to =
      request.properties.reply_to ? *request.properties.reply_to : std::string();
  auto [published, acked] = channel.PublishAndAck("", to, msg, request);
  if (!published) common::log::Printf("%s: %s", "Failed to publish a message", published.error());
  if (!acked) common::log::Printf("%s: %s", "Failed to acknowledge a message", acked.error());
}

// The request loop: one request at a time, in arrival order, until the
// service is stopped. It takes the requests straight from the consumer, which
// outlives every link loss: the same stream of deliveries for the life of the
// service. A redelivered request that it has carried out already (the link
// went before its reply or acknowledgement did) is answered with the reply it
// had, not carried out again: a receipt is printed once.
void CarryOutRequests(Channel& channel, Deliveries& requests, const Handler& action,
                      const common::Context& stop, const std::string& queue,
                      RunningRequest& running) {
  CompletedRequests completed;
  while (auto request = requests.Take(stop)) {
    const auto& id = request->properties.correlation_id;
    // Shown from the take until the acknowledgement: a stop that cuts the
    // service off before then leaves the request to the next daemon.
    running.Set({id});
    if (request->redelivered && id) {
      if (auto done = completed.Find(*id)) {
        common::log::Printf(
            "Request %s on queue %s was carried out before; its reply is sent again", *id, queue);
        Reply(channel, *request, *done);
        running.Clear();
        continue;
      }
    }
    const CompletedRequest done = CarryOut(action, request->body, queue);
    if (id) completed.Remember(*id, done);
    Reply(channel, *request, done);
    running.Clear();
  }
}

// Says why a declaration of `queue` failed, in the words its kind calls for.
void SayDeclarationFailed(const std::string& queue, const common::Error& error) {
  if (HomeNodeAway(error)) {
    common::log::Printf("Queue '%s' cannot be declared until its node is back: %s", queue, error);
  } else {
    common::log::Printf("%s: %s", "Failed to declare a queue", error);
  }
}

// Declares `queue` on `channel` until the broker takes the declaration;
// nothing when `stop` is cancelled first. A refusal is not the end of the
// service: a queue whose home node is away comes back with the node, and a
// queue that exists with another type or other arguments is served once an
// operator deletes it (or the box is set to match it). Each is waited out
// here, at the link's own retry pace, rather than by ending the service's
// thread and starting a new one on every reconciliation pass.
//
// Each failure is said once, and again only when it changes. The broker's
// refusal closes the channel, which the link opens again after its own
// wait; a retry that meets it still closed says nothing.
std::optional<QueueInfo> DeclareUntilTaken(Connection& conn, Channel& channel,
                                           const std::string& queue, const common::Context& stop) {
  std::optional<common::Error> said;
  while (true) {
    auto declared = channel.QueueDeclare(queue, true, false, false, false,
                                         QueueArguments(conn.ServedQueueType()));
    if (declared) return std::move(*declared);
    const common::Error& error = declared.error();
    if (!said || (error != ErrClosed() && error != *said)) {
      SayDeclarationFailed(queue, error);
      said = error;
    }
    if (!stop.SleepFor(RetryWait(conn.RetryDelay()))) return std::nullopt;
  }
}

}  // namespace

std::map<std::string, bool> QueueList() {
  std::lock_guard lock(QueueListLock());
  return Queues();
}

void ServeQueue(Connection& conn, const std::string& queue, Handler action,
                const common::Context& stop, RunningRequest* running) {
  auto opened = conn.Channel();
  if (!opened) {
    common::log::Printf("%s: %s", "Failed to open a channel", opened.error());
    return;
  }
  std::shared_ptr<Channel> channel = std::move(*opened);
  // From here on, a failed set-up closes the channel again.
  auto declared = DeclareUntilTaken(conn, *channel, queue, stop);
  if (!declared) {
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
  common::log::Printf("Open queue: %s", queue);
  AddToQueueList(queue);
  RunningRequest unseen;  // for a caller that does not look
  CarryOutRequests(*channel, *requests, action, stop, queue, running ? *running : unseen);
  (void)channel->Close();
}

}  // namespace rabbitmq
