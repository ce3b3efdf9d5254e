// The queue service: a broker queue whose requests are answered by a
// handler, one request at a time, each reply published to the request's
// reply-to queue with its correlation id. Also the list of served queues.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/result.h"
#include "rabbitmq/channel.h"

namespace rabbitmq {

class Connection;

// What a handler answers: the reply text and an error. The reply carries the
// text whatever the error. A failure (an error, or an exception out of the
// handler, whose what() is the error) is one log line ("Request on queue Q
// failed: ERROR") and a reply that says why in its message headers:
//   kavlo-error       long string (kind 'S'): ERROR, the text of that line;
//   kavlo-bytes-sent  signed 64-bit integer (kind 'l'), when bytesSent is
//                     set: how much of the request reached the device.
// A reply that did not fail has no headers at all.
struct HandlerResult {
  std::string reply;
  std::optional<common::Error> error;
  // Set with an error by a handler that sends the request on to a device in
  // parts (a print job): how many bytes of it the device took before the
  // failure, 0 when none. Not read when there is no error.
  std::optional<std::int64_t> bytesSent{};
};
// Takes the request body (bytes exactly as published). An empty function is
// no handler: every request is answered "unknown request".
using Handler = std::function<HandlerResult(const std::string& body)>;

// The request a queue service is carrying out, seen from the thread that
// stops the service. A service still busy at the stop's bound is left
// running and dies with the process; its request, never acknowledged, goes
// to the next daemon, which carries it out again. The owner names it in the
// log, so that the repeat can be traced. The service's thread sets it when
// it takes a request and clears it once the request is acknowledged.
class RunningRequest {
 public:
  struct Request {
    std::optional<std::string> correlation_id;
  };

  void Set(Request request) {
    std::lock_guard lock(mu_);
    request_ = std::move(request);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    request_.reset();
  }
  std::optional<Request> Get() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Request> request_;
};

// The names of the queues whose service was set up, each once; entries are
// never removed. A copy taken under the list's lock.
std::map<std::string, bool> QueueList();

// Runs the queue service of `queue` on `conn`, on the calling thread, until
// `stop` is cancelled, keeping `running` (when given) up to date. See
// Connection::Serve.
void ServeQueue(Connection& conn, const std::string& queue, Handler action,
                const common::Context& stop, RunningRequest* running = nullptr);

}  // namespace rabbitmq
