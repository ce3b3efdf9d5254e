// Conversion between the AMQP client library's frames and the program's
// messages: byte strings, field tables and message properties both ways, and
// the assembly of an arriving message from its frames.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rabbitmq/message.h"

namespace rabbitmq {

// A view of `s` for the library, valid while `s` lives unchanged.
amqp_bytes_t Bytes(const std::string& s);
// A copy of bytes out of the library's memory.
std::string Text(amqp_bytes_t b);

// A field table for the library: `table` points into `entries`, held here,
// and they point into the keys and strings of `source`, which must outlive
// this object and stay unchanged. Neither copied nor moved, so that `table`
// always points into this very object's entries.
struct WireTable {
  explicit WireTable(const Table& source);
  WireTable(const WireTable&) = delete;
  WireTable& operator=(const WireTable&) = delete;

  std::vector<amqp_table_entry_t> entries;
  amqp_table_t table{};
};

// Message properties for the library: `properties` points into `source`,
// which must outlive this object and stay unchanged, and into the header
// table held here. Neither copied nor moved, for the same reason as
// WireTable.
struct WireProperties {
  explicit WireProperties(const Properties& source);
  WireProperties(const WireProperties&) = delete;
  WireProperties& operator=(const WireProperties&) = delete;

  std::optional<WireTable> headers;  // when `source` has headers
  amqp_basic_properties_t properties{};
};

// Copies a decoded field table out of the library's frame memory, keeping
// the entries of the kinds a Table holds (long strings, signed 64-bit
// integers) and dropping any other.
Table FromWire(const amqp_table_t& w);
// Copies the decoded properties out of the library's frame memory.
Properties FromWire(const amqp_basic_properties_t& w);

// A message arriving on one channel in frames: the method that announces it
// (basic.deliver, or basic.return for a message the broker sent back), a
// content header with its properties and body size, then body frames. A
// delivery that is kept is assembled into a Delivery, copied out of the
// library's memory at once; anything else (a returned message, a delivery
// for a channel that is closing, a body over kMaxBodySize) is counted off
// unread.
class IncomingMessage {
 public:
  static IncomingMessage Delivered(const amqp_basic_deliver_t& method, bool keep);
  static IncomingMessage Returned();

  enum class Step {
    More,      // more frames to come
    Refused,   // the header announced a body over kMaxBodySize: skipped from here on
    Complete,  // the whole message has arrived
  };
  // Takes the next content frame (a header or a body frame) of the message.
  Step Add(const amqp_frame_t& frame);

  bool kept() const { return keep_; }
  std::uint64_t body_size() const { return size_; }
  const Delivery& delivery() const { return delivery_; }
  Delivery& delivery() { return delivery_; }

 private:
  bool keep_ = false;
  bool have_header_ = false;
  std::uint64_t size_ = 0;  // announced by the header
  std::uint64_t left_ = 0;  // not yet arrived
  Delivery delivery_;
};

}  // namespace rabbitmq
