/*
 * Talks to a broker over one connection split into three channels, so that an error that closes
 * one channel leaves the others usable. Connect logs in, opens the request and admin channels and
 * starts a consumer on a private reply queue; Call is then Send followed by WaitReply, which drops
 * whatever is not the wanted reply. Administration methods issue one RPC, read its result with
 * Check and reopen their channel after a failure. Strings passed to the library are borrowed, and
 * strings received from it are copied before its buffers are released.
 */
#include "support/amqp_client.h"

#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace testing_support {

namespace {

// Channels of the test client: requests and replies; administration (a
// failed passive declare closes it, and it is opened again); the exclusive
// consumer a test holds.
constexpr amqp_channel_t kRequests = 1;
constexpr amqp_channel_t kAdmin = 2;
constexpr amqp_channel_t kHold = 3;

// Bound of every library RPC of the client: a healthy local broker answers
// in milliseconds; a test that hits this bound has found a hang.
constexpr int kRpcTimeoutSeconds = 15;

// Copies the bytes, because the library's memory behind them is freed or reused later. An empty
// value never touches the pointer, which may be null.
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// A view, not a copy: the string must outlive the library call that uses the result. The cast only
// satisfies the library's non-const field.
amqp_bytes_t Bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string ReplyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      // The method id decides what type the decoded pointer has, so it must be checked before the
      // cast.
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("channel closed {}: {}", m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("connection closed {}: {}", m->reply_code, Text(m->reply_text));
      }
      return "server exception";
  }
  return "unknown reply";
}

std::vector<std::string> PropertyNames(const amqp_basic_properties_t& p) {
  static const std::pair<amqp_flags_t, const char*> kNames[] = {
      {AMQP_BASIC_CONTENT_TYPE_FLAG, "content_type"},
      {AMQP_BASIC_CONTENT_ENCODING_FLAG, "content_encoding"},
      {AMQP_BASIC_HEADERS_FLAG, "headers"},
      {AMQP_BASIC_DELIVERY_MODE_FLAG, "delivery_mode"},
      {AMQP_BASIC_PRIORITY_FLAG, "priority"},
      {AMQP_BASIC_CORRELATION_ID_FLAG, "correlation_id"},
      {AMQP_BASIC_REPLY_TO_FLAG, "reply_to"},
      {AMQP_BASIC_EXPIRATION_FLAG, "expiration"},
      {AMQP_BASIC_MESSAGE_ID_FLAG, "message_id"},
      {AMQP_BASIC_TIMESTAMP_FLAG, "timestamp"},
      {AMQP_BASIC_TYPE_FLAG, "type"},
      {AMQP_BASIC_USER_ID_FLAG, "user_id"},
      {AMQP_BASIC_APP_ID_FLAG, "app_id"},
      {AMQP_BASIC_CLUSTER_ID_FLAG, "cluster_id"},
  };
  std::vector<std::string> names;
  for (const auto& [flag, name] : kNames) {
    // The library marks a present property by its bit alone; without the bit the field's content
    // means nothing.
    if (p._flags & flag) names.push_back(name);
  }
  return names;
}

}  // namespace

common::Result<std::unique_ptr<AmqpClient>> AmqpClient::Connect(const std::string& url) {
  // Parsing writes into this buffer and leaves host, user, password and vhost pointing into it, so
  // it must live until the login is done.
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  amqp_connection_info info;
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK)
    return common::Fail("test client: bad URL");
  if (info.ssl) return common::Fail("test client: only plain amqp URLs");
  amqp_connection_state_t conn = amqp_new_connection();
  // From here the client owns the connection, and every early return below releases it through the
  // destructor.
  std::unique_ptr<AmqpClient> client(new AmqpClient(conn));
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval limit{kRpcTimeoutSeconds, 0};
  if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &limit);
      rc != AMQP_STATUS_OK) {
    return common::Fail(fmt::format("test client: connect: {}", amqp_error_string2(rc)));
  }
  amqp_set_rpc_timeout(conn, &limit);
  // Heartbeat 0 turns heartbeats off: nothing services the connection while a test is busy
  // elsewhere, and the broker would otherwise drop it.
  amqp_rpc_reply_t login = amqp_login(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                      AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    return common::Fail("test client: login: " + ReplyError(login));
  }
  for (amqp_channel_t ch : {kRequests, kAdmin}) {
    amqp_channel_open(conn, ch);
    if (auto st = client->Check("open channel"); !st) return common::Fail(st.error());
  }
  // The empty name lets the broker choose one. Exclusive and auto-delete tie the queue to this
  // connection, so no test has to delete it.
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn, kRequests, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (auto st = client->Check("declare reply queue"); !st) return common::Fail(st.error());
  client->reply_queue_ = Text(ok->queue);
  // With no-ack set the broker forgets a reply once it is delivered, so WaitReply can skip replies
  // without acknowledging them.
  amqp_basic_consume(conn, kRequests, ok->queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  if (auto st = client->Check("consume reply queue"); !st) return common::Fail(st.error());
  return client;
}

// Returns 0 when the socket has no readable address. The port is stored in network byte order,
// hence ntohs.
int AmqpClient::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(amqp_get_sockfd(conn_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// Closing the connection ends its channels too, so the reply queue and a consumer still held go
// with it.
AmqpClient::~AmqpClient() {
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

// Reads the result of the latest RPC on the connection, so it must directly follow the call it
// judges; another RPC in between would replace that result.
common::Status AmqpClient::Check(const char* what) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return common::Ok();
  return common::Fail(fmt::format("test client: {}: {}", what, ReplyError(r)));
}

common::Status AmqpClient::ReopenAdminChannel() {
  // The broker closed the channel (for example 404 on a passive declare):
  // answer close-ok, then open it again.
  amqp_channel_close_ok_t close_ok{};
  amqp_send_method(conn_, kAdmin, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
  amqp_channel_open(conn_, kAdmin);
  return Check("reopen admin channel");
}

common::Result<std::string> AmqpClient::Send(const std::string& queue, const std::string& body,
                                             const RequestOptions& options) {
  std::string correlation = options.correlation_id;
  // The process id keeps test processes apart and the counter keeps the requests of one client
  // apart: process 4242 starts with "corr-4242-1".
  if (correlation.empty()) correlation = fmt::format("corr-{}-{}", getpid(), next_id_++);
  // Each property needs both its value and its flag bit, since a value without the bit is not
  // sent. The values point into strings that live until the publish below.
  amqp_basic_properties_t props{};
  if (options.reply_to) {
    props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    props.reply_to = Bytes(reply_queue_);
  }
  if (options.with_correlation_id) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = Bytes(correlation);
  }
  if (!options.expiration.empty()) {
    props._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    props.expiration = Bytes(options.expiration);
  }
  // Publishing has no answer from the broker, so only the local return code can be checked.
  // Mandatory is 0, so a request to a queue that does not exist is dropped silently and shows up
  // later as a missing reply.
  const int rc = amqp_basic_publish(conn_, kRequests, amqp_empty_bytes, Bytes(queue), 0, 0, &props,
                                    Bytes(body));
  if (rc != AMQP_STATUS_OK)
    return common::Fail(fmt::format("test client: publish: {}", amqp_error_string2(rc)));
  return options.with_correlation_id ? correlation : std::string();
}

common::Result<AmqpReply> AmqpClient::WaitReply(std::chrono::milliseconds timeout,
                                                const std::optional<std::string>& correlation_id) {
  // One deadline covers the whole wait, so skipped messages cannot stretch it. With 2.5 s left,
  // the count 2500000 becomes 2 s and 500000 µs below.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return common::Fail("test client: no reply within the time limit");
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    // Lets the library reuse the memory of earlier messages, which is possible because everything
    // kept from them was copied.
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t envelope;
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &envelope, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      // A timeout goes round the loop again, and the deadline check at the top reports it.
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)
        continue;
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // Another method arrived (the held consumer's delivery, a channel's
        // close): read it and go on.
        amqp_frame_t frame;
        // The library puts the unexpected frame back, so it has to be taken off here, or the next
        // consume would stop at it again.
        if (amqp_simple_wait_frame(conn_, &frame) != AMQP_STATUS_OK)
          return common::Fail("test client: read failed");
        // The broker closed the whole connection (another party closed it,
        // or the broker is going down): nothing will come on it any more.
        if (frame.frame_type == AMQP_FRAME_METHOD &&
            frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)
          return common::Fail("test client: the broker closed the connection");
        if (frame.frame_type == AMQP_FRAME_METHOD &&
            frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) {
          amqp_message_t message;
          // A delivery is followed by its header and body frames; reading the whole message
          // removes them from the stream.
          if (amqp_read_message(conn_, frame.channel, &message, 0).reply_type ==
              AMQP_RESPONSE_NORMAL) {
            amqp_destroy_message(&message);
          }
        }
        continue;
      }
      return common::Fail("test client: waiting for a reply: " + ReplyError(r));
    }
    AmqpReply reply;
    reply.body = Text(envelope.message.body);
    reply.exchange = Text(envelope.exchange);
    reply.routing_key = Text(envelope.routing_key);
    const amqp_basic_properties_t& p = envelope.message.properties;
    // The optional fields stay empty when the property is absent, which a test can tell from a
    // property sent with empty text.
    if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) reply.correlation_id = Text(p.correlation_id);
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) reply.content_type = Text(p.content_type);
    reply.properties_set = PropertyNames(p);
    if (p._flags & AMQP_BASIC_HEADERS_FLAG) {
      for (int i = 0; i < p.headers.num_entries; ++i) {
        const amqp_table_entry_t& e = p.headers.entries[i];
        if (e.value.kind == AMQP_FIELD_KIND_UTF8)
          reply.string_headers[Text(e.key)] = Text(e.value.value.bytes);
        else if (e.value.kind == AMQP_FIELD_KIND_I64)
          reply.int_headers[Text(e.key)] = e.value.value.i64;
      }
    }
    // Consuming covers all channels of the connection, so the held consumer's message can turn up
    // here. The channel is noted before the envelope is destroyed, and the message is dropped only
    // afterwards so that its memory is freed.
    const bool on_reply_queue = envelope.channel == kRequests;
    amqp_destroy_envelope(&envelope);
    if (!on_reply_queue) continue;
    // Without a wanted id any reply passes; with one, a reply that carries no id is skipped as
    // well.
    if (correlation_id && reply.correlation_id != correlation_id)
      continue;  // a late reply of an earlier call
    return reply;
  }
}

common::Result<AmqpReply> AmqpClient::Call(const std::string& queue, const std::string& body,
                                           RequestOptions options) {
  auto correlation = Send(queue, body, options);
  if (!correlation) return common::Fail(correlation.error());
  // Stays unset when the request carries no id: Send then returns an empty string, which would
  // match no reply lacking the property.
  std::optional<std::string> wanted;
  if (options.with_correlation_id) wanted = *correlation;
  return WaitReply(options.timeout, wanted);
}

common::Status AmqpClient::DeclareQueue(const std::string& name,
                                        const std::map<std::string, std::string>& args,
                                        bool durable) {
  std::vector<amqp_table_entry_t> entries;
  for (const auto& [k, v] : args) {
    amqp_table_entry_t e{};
    e.key = Bytes(k);
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = Bytes(v);
    entries.push_back(e);
  }
  // The table only points at the entries, so it is built after the last push_back, which may move
  // them.
  amqp_table_t table{static_cast<int>(entries.size()), entries.empty() ? nullptr : entries.data()};
  amqp_queue_declare(conn_, kAdmin, Bytes(name), 0, durable, 0, 0, table);
  auto st = Check("declare queue");
  // A refused declare, such as one whose arguments differ from the existing queue's, closes the
  // channel. The error was saved in st first, because reopening runs an RPC of its own.
  if (!st) ReopenAdminChannel();
  return st;
}

common::Status AmqpClient::DeleteQueue(const std::string& name) {
  // Both conditions, if-unused and if-empty, are off, so the queue goes even with consumers or
  // messages.
  amqp_queue_delete(conn_, kAdmin, Bytes(name), 0, 0);
  auto st = Check("delete queue");
  if (!st) ReopenAdminChannel();
  return st;
}

common::Result<QueueCounts> AmqpClient::Inspect(const std::string& name) {
  // Passive asks about the queue without creating it; a missing one is an error that closes the
  // admin channel.
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn_, kAdmin, Bytes(name), 1, 0, 0, 0, amqp_empty_table);
  if (auto st = Check("inspect queue"); !st) {
    ReopenAdminChannel();
    return common::Fail(st.error());
  }
  return QueueCounts{ok->message_count, ok->consumer_count};
}

// Uses a channel of its own, so a refused consumer does not disturb requests or administration. A
// client holds one consumer at a time.
common::Status AmqpClient::HoldExclusive(const std::string& queue) {
  if (holding_) return common::Fail("test client: already holding a consumer");
  amqp_channel_open(conn_, kHold);
  if (auto st = Check("open hold channel"); !st) return st;
  // Together with acknowledgements left on below, prefetch 1 means the broker hands over at most
  // one message, which stays unacknowledged.
  amqp_basic_qos(conn_, kHold, 0, 1, 0);
  if (auto st = Check("qos on hold channel"); !st) return st;
  // The exclusive flag makes the broker refuse this consumer if the queue already has one, and
  // refuse others while it is held.
  amqp_basic_consume(conn_, kHold, Bytes(queue), amqp_cstring_bytes("test-holder"), 0, 0, 1,
                     amqp_empty_table);
  if (auto st = Check("hold exclusive consumer"); !st) {
    amqp_channel_close_ok_t close_ok{};
    amqp_send_method(conn_, kHold, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
    return st;
  }
  holding_ = true;
  return common::Ok();
}

// Does nothing when no consumer is held. Closing the channel cancels the consumer and puts its
// unacknowledged message back in the queue.
common::Status AmqpClient::ReleaseHold() {
  if (!holding_) return common::Ok();
  holding_ = false;
  amqp_channel_close(conn_, kHold, AMQP_REPLY_SUCCESS);
  return Check("close hold channel");
}

}  // namespace testing_support
