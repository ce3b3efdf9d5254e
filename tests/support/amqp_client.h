// A small synchronous AMQP client for tests, written directly on the AMQP
// client library and independent of the program's own broker code: it plays
// the back end, publishing requests to a queue and waiting for the replies
// on a reply queue of its own, and does the queue administration tests need.
// One client belongs to one thread.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace testing_support {

struct AmqpReply {
  std::string body;
  std::string exchange;     // the exchange the reply was published to
  std::string routing_key;  // the routing key it was published with
  std::optional<std::string> correlation_id;
  std::optional<std::string> content_type;
  // Names of every property present on the reply ("content_type",
  // "correlation_id", "delivery_mode", "headers", "reply_to", ...).
  std::vector<std::string> properties_set;
  // The reply's headers of kind long string ('S') and of kind signed 64-bit
  // integer ('l'); a header of any other kind is in neither, so a value sent
  // as another kind (a short string, a 32-bit integer) is missing here.
  std::map<std::string, std::string> string_headers;
  std::map<std::string, std::int64_t> int_headers;
};

struct RequestOptions {
  // Set reply-to to this client's reply queue.
  bool reply_to = true;
  // Set a correlation id (generated when `correlation_id` is empty).
  bool with_correlation_id = true;
  std::string correlation_id;
  // The request's `expiration` property, milliseconds as text ("5000"):
  // the broker drops the request once it has waited that long. Not set
  // when empty.
  std::string expiration;
  // How long Call waits for the reply.
  std::chrono::milliseconds timeout{10000};
};

struct QueueCounts {
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

class AmqpClient {
 public:
  // Connects to a plain "amqp" URL and declares an exclusive, server-named
  // reply queue consumed without acknowledgements.
  static common::Result<std::unique_ptr<AmqpClient>> Connect(const std::string& url);
  ~AmqpClient();
  AmqpClient(const AmqpClient&) = delete;
  AmqpClient& operator=(const AmqpClient&) = delete;

  const std::string& reply_queue() const { return reply_queue_; }
  // The local TCP port of this client's connection.
  int local_port() const;

  // Publishes `body` to `queue` on the default exchange and waits (bounded)
  // for the reply whose correlation id is the request's; without a
  // correlation id the first reply is taken.
  common::Result<AmqpReply> Call(const std::string& queue, const std::string& body,
                                 RequestOptions options = {});
  // Publishes a request without waiting; returns the correlation id used.
  common::Result<std::string> Send(const std::string& queue, const std::string& body,
                                   const RequestOptions& options = {});
  // Waits for the next reply (with `correlation_id`, when given).
  common::Result<AmqpReply> WaitReply(
      std::chrono::milliseconds timeout,
      const std::optional<std::string>& correlation_id = std::nullopt);

  // Queue administration. `args` are long-string arguments, e.g.
  // {"x-queue-type", "quorum"}.
  common::Status DeclareQueue(const std::string& name,
                              const std::map<std::string, std::string>& args = {},
                              bool durable = true);
  common::Status DeleteQueue(const std::string& name);
  // Message and consumer counts of an existing queue (passive declare).
  common::Result<QueueCounts> Inspect(const std::string& name);
  // Takes the exclusive consumer of `queue` on this connection (without
  // taking messages: prefetch 1, never acknowledged) until ReleaseHold.
  common::Status HoldExclusive(const std::string& queue);
  common::Status ReleaseHold();

 private:
  explicit AmqpClient(amqp_connection_state_t conn) : conn_(conn) {}
  common::Status Check(const char* what);
  common::Status ReopenAdminChannel();

  amqp_connection_state_t conn_;
  std::string reply_queue_;
  bool holding_ = false;
  std::uint64_t next_id_ = 1;
};

}  // namespace testing_support
