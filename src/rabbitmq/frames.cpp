/*
 * Translates between the program's messages and the client library's structs. Outgoing strings are
 * lent by pointer, so the source must stay alive while the library uses them; incoming ones are
 * copied. An arriving message starts as Delivered or Returned and then takes its content frames
 * through Add until that reports Complete.
 */
#include "rabbitmq/frames.h"

#include <algorithm>
#include <optional>
#include <variant>

namespace rabbitmq {

amqp_bytes_t Bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string Text(amqp_bytes_t b) {
  // An empty byte string may carry a null pointer, which must not reach the string constructor.
  if (b.len == 0) return std::string();
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

WireTable::WireTable(const Table& source) {
  entries.reserve(source.size());
  for (const auto& [key, value] : source) {
    amqp_table_entry_t e{};
    e.key = Bytes(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = Bytes(*text);
    } else {
      e.value.kind = AMQP_FIELD_KIND_I64;
      e.value.value.i64 = std::get<std::int64_t>(value);
    }
    entries.push_back(e);
  }
  table.num_entries = static_cast<int>(entries.size());
  table.entries = entries.empty() ? nullptr : entries.data();
}

WireProperties::WireProperties(const Properties& p) {
  amqp_basic_properties_t& w = properties;
  // The library encodes a field only when its flag is set, so value and flag are set together. An
  // absent value leaves both alone, while a present but empty string is still sent, with length 0.
  auto text = [&w](const std::optional<std::string>& v, amqp_bytes_t& field, amqp_flags_t flag) {
    if (!v) return;
    field = Bytes(*v);
    w._flags |= flag;
  };
  text(p.content_type, w.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  text(p.content_encoding, w.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  text(p.correlation_id, w.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  text(p.reply_to, w.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  text(p.expiration, w.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  text(p.message_id, w.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  text(p.type, w.type, AMQP_BASIC_TYPE_FLAG);
  text(p.user_id, w.user_id, AMQP_BASIC_USER_ID_FLAG);
  text(p.app_id, w.app_id, AMQP_BASIC_APP_ID_FLAG);
  if (p.headers) {
    // Built in place because a WireTable cannot be moved; the table copied into `w` on the next
    // line still points at the entries held in `headers`.
    headers.emplace(*p.headers);
    w.headers = headers->table;
    w._flags |= AMQP_BASIC_HEADERS_FLAG;
  }
  if (p.delivery_mode) {
    w.delivery_mode = *p.delivery_mode;
    w._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
  }
  if (p.priority) {
    w.priority = *p.priority;
    w._flags |= AMQP_BASIC_PRIORITY_FLAG;
  }
  if (p.timestamp) {
    w.timestamp = *p.timestamp;
    w._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
  }
}

Table FromWire(const amqp_table_t& w) {
  Table t;
  for (int i = 0; i < w.num_entries; ++i) {
    const amqp_table_entry_t& e = w.entries[i];
    switch (e.value.kind) {
      case AMQP_FIELD_KIND_UTF8:
        // When a key comes twice, the later entry replaces the earlier one.
        t.insert_or_assign(Text(e.key), Text(e.value.value.bytes));
        break;
      case AMQP_FIELD_KIND_I64:
        t.insert_or_assign(Text(e.key), e.value.value.i64);
        break;
      default:
        break;  // a kind the program neither sends nor reads
    }
  }
  return t;
}

Properties FromWire(const amqp_basic_properties_t& w) {
  Properties p;
  auto text = [&w](std::optional<std::string>& v, amqp_bytes_t field, amqp_flags_t flag) {
    // Without its flag a field stays nullopt, which keeps it distinct from one sent empty.
    if (w._flags & flag) v = Text(field);
  };
  text(p.content_type, w.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  text(p.content_encoding, w.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  text(p.correlation_id, w.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  text(p.reply_to, w.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  text(p.expiration, w.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  text(p.message_id, w.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  text(p.type, w.type, AMQP_BASIC_TYPE_FLAG);
  text(p.user_id, w.user_id, AMQP_BASIC_USER_ID_FLAG);
  text(p.app_id, w.app_id, AMQP_BASIC_APP_ID_FLAG);
  if (w._flags & AMQP_BASIC_HEADERS_FLAG) p.headers = FromWire(w.headers);
  if (w._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) p.delivery_mode = w.delivery_mode;
  if (w._flags & AMQP_BASIC_PRIORITY_FLAG) p.priority = w.priority;
  if (w._flags & AMQP_BASIC_TIMESTAMP_FLAG) p.timestamp = w.timestamp;
  return p;
}

IncomingMessage IncomingMessage::Delivered(const amqp_basic_deliver_t& method, bool keep) {
  IncomingMessage in;
  in.keep_ = keep;
  in.delivery_.delivery_tag = method.delivery_tag;
  in.delivery_.redelivered = method.redelivered != 0;
  in.delivery_.exchange = Text(method.exchange);
  in.delivery_.routing_key = Text(method.routing_key);
  in.delivery_.consumer_tag = Text(method.consumer_tag);
  return in;
}

// `keep_` is false by default, so Add only counts the frames of a returned message.
IncomingMessage IncomingMessage::Returned() {
  return IncomingMessage();
}

// Counts `left_` down from the size in the header. For a body of 10 bytes the header gives More, a
// fragment of 6 leaves 4 and gives More, and one of 4 gives Complete. With an empty body the
// header itself gives Complete.
IncomingMessage::Step IncomingMessage::Add(const amqp_frame_t& frame) {
  Step step = Step::More;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    size_ = left_ = frame.payload.properties.body_size;
    have_header_ = true;
    if (keep_ && size_ > kMaxBodySize) {
      // Nothing of it is stored: the body frames are only counted off.
      keep_ = false;
      // Reported once, by the header; the body frames that follow still give More and at last
      // Complete, so the caller knows where the next message begins.
      step = Step::Refused;
    }
    if (keep_) {
      // `decoded` is untyped, and the cast below holds only for the basic class.
      if (frame.payload.properties.class_id == AMQP_BASIC_CLASS) {
        delivery_.properties = FromWire(
            *static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded));
      }
      // The size check above bounds this reservation to kMaxBodySize, whatever the header
      // announces.
      delivery_.body.reserve(static_cast<std::size_t>(size_));
    }
  } else if (frame.frame_type == AMQP_FRAME_BODY && have_header_) {
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    if (keep_) delivery_.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    // `left_` is unsigned: with 4 bytes left, a fragment of 6 takes it to 0 instead of wrapping
    // round to a huge count.
    left_ -= std::min<std::uint64_t>(left_, fragment.len);
  }
  if (have_header_ && left_ == 0 && step == Step::More) return Step::Complete;
  return step;
}

}  // namespace rabbitmq
