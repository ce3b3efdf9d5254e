// Messages as the program sees them: the properties it reads and sets, a
// message to publish, and a delivery from a consumer, which can be
// acknowledged on the channel it arrived on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"

namespace rabbitmq {

class Link;

// The largest message body the link takes in. Requests to the box are
// commands and print jobs, kilobytes to a few megabytes; the box has little
// memory, and a body is held whole while it is handled. A larger message is
// refused unread (rejected, not requeued) with one log line.
inline constexpr std::size_t kMaxBodySize = 16 * 1024 * 1024;

// A value of an AMQP field table, of the two kinds the program sends and
// reads: a long string (kind 'S', bytes of any value) or a signed 64-bit
// integer (kind 'l').
using FieldValue = std::variant<std::string, std::int64_t>;
// An AMQP field table: queue and consumer arguments ("x-queue-type" =
// "classic" or "quorum") and message headers (a failure reply's
// "kavlo-error", "kavlo-bytes-sent"). A table that arrives keeps only the
// entries of those two kinds; any other is dropped.
using Table = std::map<std::string, FieldValue>;

// The basic-class message properties; an absent property is not set on the
// wire at all. Headers absent and headers present but empty differ on the
// wire, and here.
struct Properties {
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<Table> headers;
  std::optional<std::uint8_t> delivery_mode;
  std::optional<std::uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;

  bool operator==(const Properties&) const = default;
};

struct Publishing {
  Properties properties;
  std::string body;  // bytes, not text: any byte value, any length
};

class Delivery {
 public:
  Properties properties;
  std::string body;  // exactly the bytes the broker delivered
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string consumer_tag;

  // basic.ack on the channel this delivery came from. When that channel is
  // gone (a link loss or a broker close re-opened it since), the delivery
  // tag means nothing any more and the acknowledgement fails without
  // reaching the broker.
  common::Status Ack(bool multiple = false) const;

 private:
  friend class Link;
  friend class ChannelTable;
  std::weak_ptr<Link> link_;
  std::uint64_t channel_serial_ = 0;  // which underlying channel it came on
};

}  // namespace rabbitmq
