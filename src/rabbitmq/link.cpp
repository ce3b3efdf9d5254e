#include "rabbitmq/link.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/env.h"
#include "common/logger.h"
#include "rabbitmq/amqp_error.h"

namespace rabbitmq {

namespace {

// Frames read in one turn of the I/O loop before it looks at its commands
// again: a 10 MB body is 80 frames, and requests of other threads should not
// wait for all of them.
constexpr int kFramesPerTurn = 64;
// The longest the I/O loop sleeps when nothing happens: short enough that
// heartbeats (sent only inside library reads) go out well within their
// interval.
constexpr std::chrono::milliseconds kIdleTurn{1000};
// A closing link waits this long for the broker's connection.close-ok.
constexpr std::chrono::seconds kCloseGrace{2};

amqp_bytes_t Bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string Text(amqp_bytes_t b) {
  if (b.len == 0) return std::string();
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

// A field table of long strings that points into `source`, which must
// outlive it.
struct WireTable {
  explicit WireTable(const Table& source) {
    entries.reserve(source.size());
    for (const auto& [key, value] : source) {
      amqp_table_entry_t e{};
      e.key = Bytes(key);
      e.value.kind = AMQP_FIELD_KIND_UTF8;
      e.value.value.bytes = Bytes(value);
      entries.push_back(e);
    }
    table.num_entries = static_cast<int>(entries.size());
    table.entries = entries.empty() ? nullptr : entries.data();
  }
  std::vector<amqp_table_entry_t> entries;
  amqp_table_t table{};
};

// Message properties for the library, pointing into `p`.
amqp_basic_properties_t ToWire(const Properties& p) {
  amqp_basic_properties_t w{};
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
  return w;
}

// Copies the decoded properties out of the library's frame memory.
Properties FromWire(const amqp_basic_properties_t& w) {
  Properties p;
  auto text = [&w](std::optional<std::string>& v, amqp_bytes_t field, amqp_flags_t flag) {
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
  if (w._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) p.delivery_mode = w.delivery_mode;
  if (w._flags & AMQP_BASIC_PRIORITY_FLAG) p.priority = w.priority;
  if (w._flags & AMQP_BASIC_TIMESTAMP_FLAG) p.timestamp = w.timestamp;
  return p;
}

// The answer to one caller's command, given at most once: several paths of
// the I/O thread (reply, channel close, link loss) may try to answer the same
// command, and the caller may have given up waiting by then.
template <typename T>
class Answer {
 public:
  Answer() : call_(std::make_shared<Call>()) {}
  std::future<common::Result<T>> Future() const { return call_->promise.get_future(); }
  // Hands `v` to the caller. False when the caller has given up (or an
  // answer was given before): `v` is dropped, and what it stands for must be
  // undone by the I/O thread.
  bool operator()(common::Result<T> v) const {
    std::lock_guard lock(call_->mu);
    if (call_->answered || call_->abandoned) return false;
    call_->answered = true;
    call_->promise.set_value(std::move(v));
    return true;
  }
  // The caller gives up, unless the answer has just been given.
  bool Abandon() const {
    std::lock_guard lock(call_->mu);
    if (call_->answered) return false;
    call_->abandoned = true;
    return true;
  }

 private:
  struct Call {
    std::mutex mu;
    bool answered = false;
    bool abandoned = false;
    std::promise<common::Result<T>> promise;
  };
  std::shared_ptr<Call> call_;
};

}  // namespace

// ---------------------------------------------------------------- consumers

void Deliveries::Put(Delivery delivery) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    waiting_.push_back(std::move(delivery));
  }
  cv_.notify_one();
}

void Deliveries::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    waiting_.clear();
  }
  cv_.notify_all();
}

std::optional<Delivery> Deliveries::Take(const common::Context& stop) {
  auto woken = stop.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return ended_ || !waiting_.empty() || stop.Done(); };
  if (const auto deadline = stop.deadline()) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  if (ended_ || stop.Done()) return std::nullopt;
  Delivery d = std::move(waiting_.front());
  waiting_.pop_front();
  return d;
}

// ------------------------------------------------------------ construction

common::Result<std::shared_ptr<Link>> Link::Dial(const std::string& url,
                                                 const DialOptions& options) {
  auto uri = ParseURI(url);
  if (!uri) return common::Fail(uri.error());
  auto session = DialOnce(*uri, options.heartbeat);
  if (!session) return common::Fail(session.error());
  const auto delay = std::chrono::milliseconds(
      common::env::GetMillis("KAVLO_RETRY_DELAY_MS", kDefaultRetryDelay.count()));
  std::shared_ptr<Link> link(new Link(std::move(*uri), options, std::move(*session), delay));
  if (link->wake_fd_ < 0)
    return common::Fail(fmt::format("cannot create an eventfd: {}", std::strerror(errno)));
  link->Start();
  return link;
}

Link::Link(URI uri, DialOptions options, Session first, std::chrono::milliseconds delay)
    : uri_(std::move(uri)), options_(options), delay_(delay) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Adopt(std::move(first));
}

void Link::Start() {
  io_thread_ = std::thread([this] { Run(); });
  dial_thread_ = std::thread([this] { DialLoop(); });
}

Link::~Link() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  if (io_thread_.joinable()) io_thread_.join();
  {
    std::lock_guard lock(dial_mu_);
    dial_stop_ = true;
  }
  dial_cv_.notify_all();
  if (dial_thread_.joinable()) dial_thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// ---------------------------------------------------------------- commands

bool Link::Post(std::function<void()> command) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    commands_.push_back(std::move(command));
  }
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  return true;
}

template <typename T, typename Body>
common::Result<T> Link::Ask(Body body) {
  Answer<T> answer;
  auto future = answer.Future();
  const bool posted = Post([answer, body = std::move(body)]() mutable {
    try {
      body(answer);
    } catch (const std::exception& e) {
      // The link is lost with it (see Guarded); the caller learns at once.
      answer(common::Fail(fmt::format("broker link failed: {}", e.what())));
      throw;
    }
  });
  if (!posted) return common::Fail(ErrClosed());
  if (future.wait_for(options_.call_timeout) != std::future_status::ready && answer.Abandon()) {
    return common::Fail(
        fmt::format("no answer from the broker link within {} s", options_.call_timeout.count()));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The link stopped before it ran the command.
    return common::Fail(ErrClosed());
  }
}

common::Result<std::shared_ptr<ChannelCore>> Link::OpenChannel() {
  return Ask<std::shared_ptr<ChannelCore>>(
      [this](const Answer<std::shared_ptr<ChannelCore>>& answer) {
        if (!Connected()) return (void)answer(common::Fail(ErrClosed()));
        auto core = std::make_shared<ChannelCore>();
        StartOpen(core, [this, core, answer](common::Status st) {
          if (!st) {
            answer(common::Fail(st.error()));
            return;
          }
          channels_.push_back(core);
          if (answer(core)) return;
          // The caller gave up waiting: nobody will ever close this channel.
          core->closed.store(1);
          SendClose(core, [](common::Status) {});
        });
      });
}

common::Status Link::CloseChannel(const std::shared_ptr<ChannelCore>& channel) {
  return Ask<void>([this, channel](const Answer<void>& answer) {
    SendClose(channel, [answer](common::Status st) { answer(std::move(st)); });
  });
}

void Link::CloseChannelLater(const std::shared_ptr<ChannelCore>& channel) {
  Post([this, channel] { SendClose(channel, [](common::Status) {}); });
}

common::Result<QueueInfo> Link::QueueDeclare(const std::shared_ptr<ChannelCore>& channel,
                                             const std::string& name, bool passive, bool durable,
                                             bool auto_delete, bool exclusive, bool no_wait,
                                             const Table& args) {
  return Ask<QueueInfo>([=, this](const Answer<QueueInfo>& answer) {
    const std::uint16_t number = OpenNumber(*channel);
    if (number == 0) return (void)answer(common::Fail(ErrClosed()));
    WireTable table(args);
    amqp_queue_declare_t m{};
    m.queue = Bytes(name);
    m.passive = passive;
    m.durable = durable;
    m.exclusive = exclusive;
    m.auto_delete = auto_delete;
    m.nowait = no_wait;
    m.arguments = table.table;
    if (no_wait) {
      if (!Send(number, AMQP_QUEUE_DECLARE_METHOD, &m))
        return (void)answer(common::Fail(ErrClosed()));
      return (void)answer(QueueInfo{name, 0, 0});
    }
    Call(
        number, AMQP_QUEUE_DECLARE_METHOD, &m, {AMQP_QUEUE_DECLARE_OK_METHOD},
        [answer](const amqp_method_t& reply) {
          const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(reply.decoded);
          answer(QueueInfo{Text(ok->queue), ok->message_count, ok->consumer_count});
        },
        [answer](const common::Error& e) { answer(common::Fail(e)); });
  });
}

common::Status Link::Qos(const std::shared_ptr<ChannelCore>& channel, std::uint16_t count,
                         std::uint32_t size, bool global) {
  return Ask<void>([=, this](const Answer<void>& answer) {
    const std::uint16_t number = OpenNumber(*channel);
    if (number == 0) return (void)answer(common::Fail(ErrClosed()));
    amqp_basic_qos_t m{};
    m.prefetch_count = count;
    m.prefetch_size = size;
    m.global = global;
    Call(
        number, AMQP_BASIC_QOS_METHOD, &m, {AMQP_BASIC_QOS_OK_METHOD},
        [answer, channel, count, size, global](const amqp_method_t&) {
          channel->prefetch = ChannelCore::Prefetch{count, size, global};
          answer(common::Ok());
        },
        [answer](const common::Error& e) { answer(common::Fail(e)); });
  });
}

common::Status Link::Publish(const std::shared_ptr<ChannelCore>& channel,
                             const std::string& exchange, const std::string& key, bool mandatory,
                             bool immediate, const Publishing& msg) {
  // The command holds its own copies: a caller that gave up waiting must not
  // leave it pointing at freed memory.
  return Ask<void>([=, this](const Answer<void>& answer) {
    answer(DoPublish(OpenNumber(*channel), exchange, key, mandatory, immediate, msg));
  });
}

std::pair<common::Status, common::Status> Link::PublishAndAck(
    const std::shared_ptr<ChannelCore>& channel, const std::string& exchange,
    const std::string& key, const Publishing& msg, const Delivery& delivery) {
  using Both = std::pair<common::Status, common::Status>;
  const std::uint64_t serial = delivery.channel_serial_, tag = delivery.delivery_tag;
  auto both = Ask<Both>([=, this](const Answer<Both>& answer) {
    auto published = DoPublish(OpenNumber(*channel), exchange, key, false, false, msg);
    auto acked = DoAck(serial, tag, false);
    answer(Both{std::move(published), std::move(acked)});
  });
  if (!both) return Both{common::Fail(both.error()), common::Fail(both.error())};
  return *both;
}

void Link::StartConsumer(const std::shared_ptr<ChannelCore>& channel,
                         const std::shared_ptr<ConsumerCore>& consumer) {
  const bool posted = Post([this, channel, consumer] {
    if (channel->closed.load() != 0) return consumer->deliveries->End();
    consumer->state = ConsumerCore::State::Idle;
    consumer->retry_at = Clock::now();
    channel->consumers.push_back(consumer);
  });
  if (!posted) consumer->deliveries->End();
}

common::Status Link::Ack(std::uint64_t channel_serial, std::uint64_t delivery_tag, bool multiple) {
  return Ask<void>([=, this](const Answer<void>& answer) {
    answer(DoAck(channel_serial, delivery_tag, multiple));
  });
}

void Link::ThrowOnIoThreadForTest(std::exception_ptr fault) {
  Post([fault] { std::rethrow_exception(fault); });
}

// ------------------------------------------------------------------ dialer

void Link::DialLoop() {
  std::unique_lock lock(dial_mu_);
  while (true) {
    // Sleeps until the I/O thread reports a lost link (or the link stops).
    dial_cv_.wait(lock, [&] { return dial_stop_ || need_dial_; });
    if (dial_stop_) return;
    if (dial_cv_.wait_for(lock, delay_, [&] { return dial_stop_; })) return;
    lock.unlock();
    std::shared_ptr<Session> dialled;
    try {
      auto session = DialOnce(uri_, options_.heartbeat);  // bounded by kConnectTimeout
      if (session) dialled = std::make_shared<Session>(std::move(*session));
    } catch (const std::exception&) {
      // No memory: a failed dial like any other.
    }
    lock.lock();
    if (!dialled) continue;  // nothing is logged; try again after the delay
    need_dial_ = false;
    lock.unlock();
    try {
      Post([this, dialled] { Adopt(std::move(*dialled)); });
    } catch (const std::exception&) {
      lock.lock();
      need_dial_ = true;
      continue;
    }
    lock.lock();
  }
}

// ------------------------------------------------------------- I/O thread

void Link::Adopt(Session session) {
  if (session_) return;
  session_ = std::move(session);
  broken_ = false;
  heartbeat_ = std::chrono::seconds(amqp_get_heartbeat(session_.get()));
  const int max = amqp_get_channel_max(session_.get());
  channel_max_ = static_cast<std::uint16_t>(max <= 0 || max > 65535 ? 65535 : max);
  next_number_ = 1;
  last_rx_ = Clock::now();
}

void Link::Break(const std::string& why) {
  if (broken_) return;
  broken_ = true;
  broken_why_ = why;
}

void Link::Teardown() {
  const std::string why = broken_why_;
  session_.reset();
  broken_ = false;
  auto wires = std::move(wires_);
  wires_.clear();
  for (auto& [number, wire] : wires) WireLost(std::move(wire), why);
  {
    std::lock_guard lock(dial_mu_);
    need_dial_ = true;
  }
  dial_cv_.notify_all();
}

void Link::Shutdown() {
  if (Connected()) {
    timeval grace{static_cast<time_t>(kCloseGrace.count()), 0};
    amqp_set_rpc_timeout(session_.get(), &grace);
    amqp_connection_close(session_.get(), AMQP_REPLY_SUCCESS);
  }
  session_.reset();
  auto wires = std::move(wires_);
  wires_.clear();
  for (auto& [number, wire] : wires) {
    for (auto& rpc : wire.rpcs) rpc.fail(ErrClosed());
  }
  for (auto& core : channels_) {
    for (auto& consumer : core->consumers) consumer->deliveries->End();
    core->consumers.clear();
  }
  channels_.clear();
}

void Link::Run() {
  while (true) {
    std::deque<std::function<void()>> batch;
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      batch.swap(commands_);
      stop = stopping_;
    }
    for (auto& command : batch) Guarded(command);
    batch.clear();
    if (stop) break;
    Guarded([this] { Turn(); });
  }
  Guarded([this] { Shutdown(); });
}

template <typename Step>
void Link::Guarded(Step&& step) noexcept {
  // Nothing that goes wrong on the I/O thread may end the process: an
  // allocation failure or any other exception is a link loss like the
  // others, healed by dialling again.
  try {
    step();
    return;
  } catch (const std::exception& e) {
    Lost(e.what());
  } catch (...) {
    Lost("unknown exception");
  }
}

void Link::Lost(const char* what) noexcept {
  try {
    Break(fmt::format("broker link failed: {}", what));
  } catch (...) {
    broken_ = true;  // no memory even for the reason
  }
}

void Link::Turn() {
  if (broken_) Teardown();
  bool more = false;
  if (Connected()) more = ReadFrames();
  if (broken_) Teardown();
  Tick();
  if (broken_) Teardown();

  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (Connected()) {
    fds[1].fd = amqp_get_sockfd(session_.get());
    count = 2;
  }
  const int timeout = more ? 0 : NextTimeoutMs();
  if (poll(fds, count, timeout) > 0) {
    if (fds[0].revents != 0) {
      std::uint64_t n = 0;
      (void)!read(wake_fd_, &n, sizeof(n));
    }
    if (count == 2 && fds[1].revents != 0) last_rx_ = Clock::now();
  }
  if (Connected() && heartbeat_.count() > 0 && Clock::now() - last_rx_ > SilenceLimit(heartbeat_)) {
    Break("missed heartbeats from the broker");
    Teardown();
  }
}

bool Link::ReadFrames() {
  for (int i = 0; i < kFramesPerTurn; ++i) {
    if (!Connected()) return false;
    amqp_frame_t frame;
    timeval zero{0, 0};
    const int rc = amqp_simple_wait_frame_noblock(session_.get(), &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return false;
    if (rc != AMQP_STATUS_OK) {
      Break(fmt::format("read from the broker: {}", StatusText(rc)));
      return false;
    }
    last_rx_ = Clock::now();
    HandleFrame(frame);
    if (session_) amqp_maybe_release_buffers(session_.get());
  }
  return true;
}

void Link::HandleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type == AMQP_FRAME_METHOD)
    return HandleMethod(frame.channel, frame.payload.method);
  auto it = wires_.find(frame.channel);
  if (it == wires_.end() || !it->second.incoming) return;
  Wire& wire = it->second;
  Incoming& in = *wire.incoming;
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    if (in.keep && frame.payload.properties.class_id == AMQP_BASIC_CLASS) {
      in.delivery.properties =
          FromWire(*static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded));
    }
    in.size = frame.payload.properties.body_size;
    in.have_header = true;
    if (in.keep && in.size > kMaxBodySize) {
      Refuse(frame.channel, wire, in);
      in.keep = false;
    }
    if (in.keep) in.delivery.body.reserve(static_cast<std::size_t>(in.size));
  } else if (frame.frame_type == AMQP_FRAME_BODY && in.have_header) {
    if (in.keep) {
      in.delivery.body.append(static_cast<const char*>(frame.payload.body_fragment.bytes),
                              frame.payload.body_fragment.len);
    } else {
      in.size -= std::min<std::uint64_t>(in.size, frame.payload.body_fragment.len);
    }
  }
  if (in.have_header && (in.keep ? in.delivery.body.size() >= in.size : in.size == 0))
    Complete(wire);
}

void Link::HandleMethod(std::uint16_t number, const amqp_method_t& method) {
  if (number == 0) {
    if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const std::string why = BrokerCloseText(method);
      amqp_connection_close_ok_t ok{};
      Send(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Break(why);
    }
    // connection.blocked and .unblocked: publishing simply waits meanwhile.
    return;
  }
  auto it = wires_.find(number);
  if (it == wires_.end()) {
    // A channel the link no longer knows: answer a close so the number can
    // be used again; drop anything else.
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      Send(number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    return;
  }
  Wire& wire = it->second;
  switch (method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const std::string why = BrokerCloseText(method);
      amqp_channel_close_ok_t ok{};
      Send(number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      Wire lost = std::move(wire);
      wires_.erase(it);
      WireLost(std::move(lost), why);
      return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* m = static_cast<const amqp_basic_deliver_t*>(method.decoded);
      Incoming in;
      in.keep = wire.state == WireState::Open;
      in.delivery.delivery_tag = m->delivery_tag;
      in.delivery.redelivered = m->redelivered != 0;
      in.delivery.exchange = Text(m->exchange);
      in.delivery.routing_key = Text(m->routing_key);
      in.delivery.consumer_tag = Text(m->consumer_tag);
      wire.incoming = std::move(in);
      return;
    }
    case AMQP_BASIC_RETURN_METHOD:
      wire.incoming = Incoming{};
      return;
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended a consumer (its queue was deleted): register again
      // after the delay.
      const auto* m = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      const std::string tag = Text(m->consumer_tag);
      if (wire.core) {
        for (auto& c : wire.core->consumers) {
          if (c->state != ConsumerCore::State::Idle && c->serial == wire.serial &&
              c->active_tag == tag) {
            c->state = ConsumerCore::State::Idle;
            c->retry_at = Clock::now() + delay_;
          }
        }
      }
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{};
        ok.consumer_tag = m->consumer_tag;
        Send(number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      return;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      const auto* m = static_cast<const amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{};
      ok.active = m->active;
      Send(number, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      return;
    }
    default:
      break;
  }
  if (wire.rpcs.empty()) return;
  const auto& expected = wire.rpcs.front().replies;
  if (std::find(expected.begin(), expected.end(), method.id) == expected.end()) return;
  Rpc rpc = std::move(wire.rpcs.front());
  wire.rpcs.pop_front();
  rpc.ok(method);  // may change wires_: `wire` is not used after this
}

void Link::Refuse(std::uint16_t number, const Wire& wire, const Incoming& in) {
  const ConsumerCore* consumer = nullptr;
  if (wire.core) {
    for (const auto& c : wire.core->consumers) {
      if (c->serial == wire.serial && c->active_tag == in.delivery.consumer_tag) consumer = c.get();
    }
  }
  common::log::Printf("Refused a message of %d bytes on queue '%s' (the limit is %d bytes)",
                      in.size, consumer != nullptr ? consumer->queue : in.delivery.routing_key,
                      kMaxBodySize);
  // Not requeued: it would come straight back. A consumer that acknowledges
  // by itself has already lost the message to us.
  if (consumer == nullptr || consumer->auto_ack) return;
  const int rc = amqp_basic_reject(session_.get(), number, in.delivery.delivery_tag, false);
  if (rc != AMQP_STATUS_OK) Break(fmt::format("write to the broker: {}", StatusText(rc)));
}

void Link::Complete(Wire& wire) {
  Incoming in = std::move(*wire.incoming);
  wire.incoming.reset();
  if (!in.keep || !wire.core) return;
  for (auto& c : wire.core->consumers) {
    if (c->state == ConsumerCore::State::Active && c->serial == wire.serial &&
        c->active_tag == in.delivery.consumer_tag) {
      in.delivery.link_ = weak_from_this();
      in.delivery.channel_serial_ = wire.serial;
      c->deliveries->Put(std::move(in.delivery));
      return;
    }
  }
}

void Link::WireLost(Wire wire, const std::string& why) {
  const auto now = Clock::now();
  if (wire.core && wire.core->serial == wire.serial && wire.core->number != 0) {
    ChannelCore& core = *wire.core;
    core.number = 0;
    core.serial = 0;
    if (core.closed.load() == 0) core.reopen_at = now + delay_;
    for (auto& c : core.consumers) {
      c->state = ConsumerCore::State::Idle;
      c->retry_at = now + delay_;
    }
  }
  for (auto& rpc : wire.rpcs) rpc.fail(common::Error(why));
}

void Link::Tick() {
  if (!Connected()) return;
  const auto now = Clock::now();
  const auto channels = channels_;
  for (const auto& core : channels) {
    if (!Connected()) return;
    if (core->closed.load() != 0) continue;
    if (core->number == 0) {
      if (!core->opening && now >= core->reopen_at) {
        StartOpen(core, [this, core](common::Status st) { Reopened(core, st); });
      }
      continue;
    }
    for (const auto& c : core->consumers) {
      if (c->state == ConsumerCore::State::Idle && now >= c->retry_at) Register(core, c);
    }
  }
}

int Link::NextTimeoutMs() const {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTurn);
  if (!Connected()) return static_cast<int>(wait.count());
  const auto now = Clock::now();
  auto consider = [&](Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now);
    wait =
        std::max(std::chrono::milliseconds(0), std::min(wait, left + std::chrono::milliseconds(1)));
  };
  if (heartbeat_.count() > 0) {
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat_) / 4);
    consider(last_rx_ + SilenceLimit(heartbeat_));
  }
  for (const auto& core : channels_) {
    if (core->closed.load() != 0) continue;
    if (core->number == 0) {
      if (!core->opening) consider(core->reopen_at);
      continue;
    }
    for (const auto& c : core->consumers) {
      if (c->state == ConsumerCore::State::Idle) consider(c->retry_at);
    }
  }
  return static_cast<int>(wait.count());
}

std::uint16_t Link::AllocNumber() {
  // Numbers go round rather than being reused at once, so a late frame for a
  // closed channel cannot be taken for one of its successor.
  for (int tries = 0; tries < channel_max_; ++tries) {
    const std::uint16_t n = next_number_;
    next_number_ = next_number_ >= channel_max_ ? 1 : static_cast<std::uint16_t>(next_number_ + 1);
    if (wires_.find(n) == wires_.end()) return n;
  }
  return 0;
}

bool Link::Send(std::uint16_t number, amqp_method_number_t id, void* method) {
  if (!Connected()) return false;
  const int rc = amqp_send_method(session_.get(), number, id, method);
  if (rc != AMQP_STATUS_OK) {
    Break(fmt::format("write to the broker: {}", StatusText(rc)));
    return false;
  }
  return true;
}

void Link::Call(std::uint16_t number, amqp_method_number_t id, void* method,
                std::vector<amqp_method_number_t> replies,
                std::function<void(const amqp_method_t&)> ok,
                std::function<void(const common::Error&)> fail) {
  auto it = wires_.find(number);
  if (it == wires_.end() || !Connected()) return fail(ErrClosed());
  it->second.rpcs.push_back(Rpc{std::move(replies), std::move(ok), std::move(fail)});
  // A failed write breaks the link; its teardown fails the pending call.
  Send(number, id, method);
}

void Link::StartOpen(const std::shared_ptr<ChannelCore>& core,
                     std::function<void(common::Status)> done) {
  const std::uint16_t number = AllocNumber();
  if (number == 0) return done(common::Fail("no free channel number on the broker connection"));
  Wire wire;
  wire.serial = next_serial_++;
  wire.core = core;
  wire.state = WireState::Opening;
  wires_.emplace(number, std::move(wire));
  core->opening = true;
  amqp_channel_open_t m{};
  m.out_of_band = amqp_empty_bytes;
  Call(
      number, AMQP_CHANNEL_OPEN_METHOD, &m, {AMQP_CHANNEL_OPEN_OK_METHOD},
      [this, number, core, done](const amqp_method_t&) {
        auto it = wires_.find(number);
        core->opening = false;
        if (it == wires_.end()) return done(common::Fail(ErrClosed()));
        it->second.state = WireState::Open;
        core->number = number;
        core->serial = it->second.serial;
        done(common::Ok());
      },
      [core, done](const common::Error& e) {
        core->opening = false;
        done(common::Fail(e));
      });
}

void Link::Reopened(const std::shared_ptr<ChannelCore>& core, const common::Status& status) {
  if (!status) {
    if (core->closed.load() == 0) core->reopen_at = Clock::now() + delay_;
    return;
  }
  // The program may have closed the channel while it was being re-opened.
  if (core->closed.load() != 0) return SendClose(core, [](common::Status) {});
  // The channel's prefetch limit comes back with it, so that a consumer that
  // is registered again keeps taking one request at a time.
  if (core->prefetch) {
    amqp_basic_qos_t m{};
    m.prefetch_count = core->prefetch->count;
    m.prefetch_size = core->prefetch->size;
    m.global = core->prefetch->global;
    Call(
        core->number, AMQP_BASIC_QOS_METHOD, &m, {AMQP_BASIC_QOS_OK_METHOD},
        [](const amqp_method_t&) {}, [](const common::Error&) {});
  }
  // Consumers come back at once when their own delay has passed.
  Tick();
}

void Link::SendClose(const std::shared_ptr<ChannelCore>& core,
                     std::function<void(common::Status)> done) {
  channels_.erase(std::remove(channels_.begin(), channels_.end(), core), channels_.end());
  for (auto& c : core->consumers) c->deliveries->End();
  core->consumers.clear();
  const std::uint16_t number = OpenNumber(*core);
  core->number = 0;
  core->serial = 0;
  if (number == 0) return done(common::Fail(ErrClosed()));
  wires_.at(number).state = WireState::Closing;
  amqp_channel_close_t m{};
  m.reply_code = AMQP_REPLY_SUCCESS;
  m.reply_text = amqp_empty_bytes;
  Call(
      number, AMQP_CHANNEL_CLOSE_METHOD, &m, {AMQP_CHANNEL_CLOSE_OK_METHOD},
      [this, number, done](const amqp_method_t&) {
        wires_.erase(number);
        done(common::Ok());
      },
      [done](const common::Error& e) { done(common::Fail(e)); });
}

void Link::Register(const std::shared_ptr<ChannelCore>& core,
                    const std::shared_ptr<ConsumerCore>& consumer) {
  const std::uint16_t number = core->number;
  const std::uint64_t serial = core->serial;
  // Two consumers with one tag on one channel would make the broker close
  // the whole connection; the second waits until the first is gone.
  if (!consumer->tag.empty()) {
    for (const auto& other : core->consumers) {
      if (other != consumer && other->state != ConsumerCore::State::Idle &&
          other->serial == serial && other->active_tag == consumer->tag) {
        consumer->retry_at = Clock::now() + delay_;
        return;
      }
    }
  }
  WireTable table(consumer->args);
  amqp_basic_consume_t m{};
  m.queue = Bytes(consumer->queue);
  m.consumer_tag = Bytes(consumer->tag);
  m.no_local = consumer->no_local;
  m.no_ack = consumer->auto_ack;
  m.exclusive = consumer->exclusive;
  m.nowait = consumer->no_wait;
  m.arguments = table.table;
  consumer->state = ConsumerCore::State::Registering;
  consumer->serial = serial;
  consumer->active_tag = consumer->tag;
  if (consumer->no_wait) {
    if (Send(number, AMQP_BASIC_CONSUME_METHOD, &m)) consumer->state = ConsumerCore::State::Active;
    return;
  }
  Call(
      number, AMQP_BASIC_CONSUME_METHOD, &m, {AMQP_BASIC_CONSUME_OK_METHOD},
      [consumer, serial](const amqp_method_t& reply) {
        if (consumer->state != ConsumerCore::State::Registering || consumer->serial != serial)
          return;
        consumer->state = ConsumerCore::State::Active;
        consumer->active_tag =
            Text(static_cast<const amqp_basic_consume_ok_t*>(reply.decoded)->consumer_tag);
      },
      [this, consumer](const common::Error&) {
        // Refused (the channel is closed with it) or the link went: the
        // registration is tried again after the delay, without a log line.
        consumer->state = ConsumerCore::State::Idle;
        consumer->retry_at = Clock::now() + delay_;
      });
}

std::uint16_t Link::OpenNumber(const ChannelCore& core) const {
  if (!Connected() || core.number == 0) return 0;
  auto it = wires_.find(core.number);
  if (it == wires_.end() || it->second.state != WireState::Open || it->second.serial != core.serial)
    return 0;
  return core.number;
}

std::uint16_t Link::NumberOfSerial(std::uint64_t serial) const {
  if (!Connected()) return 0;
  for (const auto& [number, wire] : wires_) {
    if (wire.serial == serial) return wire.state == WireState::Open ? number : 0;
  }
  return 0;
}

common::Status Link::DoPublish(std::uint16_t number, const std::string& exchange,
                               const std::string& key, bool mandatory, bool immediate,
                               const Publishing& msg) {
  if (number == 0) return common::Fail(ErrClosed());
  const amqp_basic_properties_t props = ToWire(msg.properties);
  const int rc = amqp_basic_publish(session_.get(), number, Bytes(exchange), Bytes(key), mandatory,
                                    immediate, &props, Bytes(msg.body));
  if (rc != AMQP_STATUS_OK) {
    const std::string why = fmt::format("write to the broker: {}", StatusText(rc));
    Break(why);
    return common::Fail(why);
  }
  return common::Ok();
}

common::Status Link::DoAck(std::uint64_t serial, std::uint64_t tag, bool multiple) {
  // A delivery tag belongs to the channel it came on: on any other channel
  // the broker would take it for a protocol error and close that channel.
  const std::uint16_t number = NumberOfSerial(serial);
  if (number == 0) return common::Fail(ErrClosed());
  const int rc = amqp_basic_ack(session_.get(), number, tag, multiple);
  if (rc != AMQP_STATUS_OK) {
    const std::string why = fmt::format("write to the broker: {}", StatusText(rc));
    Break(why);
    return common::Fail(why);
  }
  return common::Ok();
}

}  // namespace rabbitmq
