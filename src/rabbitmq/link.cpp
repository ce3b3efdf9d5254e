#include "rabbitmq/link.h"

#include "common/thread_name.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "common/env.h"
#include "rabbitmq/amqp_error.h"
#include "rabbitmq/errors.h"
#include "rabbitmq/frames.h"
#include "rabbitmq/retry_wait.h"

namespace rabbitmq {

namespace {

// Frames read in one turn of the I/O loop before it looks at its commands
// again: a 10 MB body is 80 frames, and requests of other threads should not
// wait for all of them.
constexpr int kFramesPerTurn = 64;
// The longest the I/O loop sleeps without a link: the dialer's new session
// arrives as a command, which wakes it anyway.
constexpr std::chrono::milliseconds kIdleTurn{1000};
// The longest it sleeps on a quiet link, as a share of the heartbeat
// interval. The library sends our heartbeat only inside a read, once an
// interval has passed since our last frame, so a look every 0.6 intervals
// keeps our silence under 1.6 intervals, within the two the broker allows.
// The broker's own heartbeats come every half interval and each wakes the
// loop first: on an idle box they are its only wake-ups.
constexpr int kQuietTurnTenths = 6;
// A closing link waits this long for the broker's connection.close-ok.
constexpr std::chrono::seconds kCloseGrace{2};

}  // namespace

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
  if (link->commands_.wake_fd() < 0)
    return common::Fail(fmt::format("cannot create an eventfd: {}", std::strerror(errno)));
  link->Start();
  return link;
}

Link::Link(URI uri, DialOptions options, Session first, std::chrono::milliseconds delay)
    : uri_(std::move(uri)), options_(options), delay_(delay) {
  Adopt(std::move(first));
}

void Link::Start() {
  table_.SetLink(weak_from_this());
  io_thread_ = std::thread([this] {
    common::NameThisThread(common::kAmqpIoThread);
    Run();
  });
  dial_thread_ = std::thread([this] {
    common::NameThisThread(common::kAmqpDialThread);
    DialLoop();
  });
}

Link::~Link() {
  commands_.Stop();
  if (io_thread_.joinable()) io_thread_.join();
  {
    std::lock_guard lock(dial_mu_);
    dial_stop_ = true;
  }
  dial_cv_.notify_all();
  if (dial_thread_.joinable()) dial_thread_.join();
}

// -------------------------------------------------------------- operations

common::Result<std::shared_ptr<ChannelCore>> Link::OpenChannel() {
  using Opened = std::shared_ptr<ChannelCore>;
  return Ask<Opened>([this](const Answer<Opened>& answer) {
    table_.OpenForProgram(
        [answer](common::Result<Opened> opened) { return answer(std::move(opened)); });
  });
}

common::Status Link::CloseChannel(const std::shared_ptr<ChannelCore>& channel) {
  return Ask<void>([this, channel](const Answer<void>& answer) {
    table_.Close(channel, [answer](common::Status st) { answer(std::move(st)); });
  });
}

void Link::CloseChannelLater(const std::shared_ptr<ChannelCore>& channel) {
  commands_.Post([this, channel] { table_.Close(channel, [](common::Status) {}); });
}

common::Result<QueueInfo> Link::QueueDeclare(const std::shared_ptr<ChannelCore>& channel,
                                             const std::string& name, bool passive, bool durable,
                                             bool auto_delete, bool exclusive, bool no_wait,
                                             const Table& args) {
  return Ask<QueueInfo>([=, this](const Answer<QueueInfo>& answer) {
    const std::uint16_t number = table_.OpenNumber(*channel);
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
      if (!out_.Method(number, AMQP_QUEUE_DECLARE_METHOD, &m))
        return (void)answer(common::Fail(ErrClosed()));
      return (void)answer(QueueInfo{name, 0, 0});
    }
    table_.Call(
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
    const std::uint16_t number = table_.OpenNumber(*channel);
    if (number == 0) return (void)answer(common::Fail(ErrClosed()));
    amqp_basic_qos_t m{};
    m.prefetch_count = count;
    m.prefetch_size = size;
    m.global = global;
    table_.Call(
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
    answer(out_.Publish(table_.OpenNumber(*channel), exchange, key, mandatory, immediate, msg));
  });
}

std::pair<common::Status, common::Status> Link::PublishAndAck(
    const std::shared_ptr<ChannelCore>& channel, const std::string& exchange,
    const std::string& key, const Publishing& msg, const Delivery& delivery) {
  using Both = std::pair<common::Status, common::Status>;
  const std::uint64_t serial = delivery.channel_serial_, tag = delivery.delivery_tag;
  auto both = Ask<Both>([=, this](const Answer<Both>& answer) {
    auto published = out_.Publish(table_.OpenNumber(*channel), exchange, key, false, false, msg);
    // A delivery tag belongs to the channel it came on: on any other channel
    // the broker would take it for a protocol error and close that channel.
    auto acked = out_.Ack(table_.NumberOfSerial(serial), tag, false);
    answer(Both{std::move(published), std::move(acked)});
  });
  if (!both) return Both{common::Fail(both.error()), common::Fail(both.error())};
  return *both;
}

void Link::StartConsumer(const std::shared_ptr<ChannelCore>& channel,
                         const std::shared_ptr<ConsumerCore>& consumer) {
  if (!commands_.Post([this, channel, consumer] { table_.AddConsumer(channel, consumer); }))
    consumer->deliveries->End();
}

common::Status Link::Ack(std::uint64_t channel_serial, std::uint64_t delivery_tag, bool multiple) {
  return Ask<void>([=, this](const Answer<void>& answer) {
    answer(out_.Ack(table_.NumberOfSerial(channel_serial), delivery_tag, multiple));
  });
}

void Link::ThrowOnIoThreadForTest(std::exception_ptr fault) {
  commands_.Post([fault] { std::rethrow_exception(fault); });
}

// ------------------------------------------------------------------ dialer

void Link::DialLoop() {
  std::unique_lock lock(dial_mu_);
  while (true) {
    // Sleeps until the I/O thread reports a lost link (or the link stops).
    dial_cv_.wait(lock, [&] { return dial_stop_ || need_dial_; });
    if (dial_stop_) return;
    if (dial_cv_.wait_for(lock, RetryWait(delay_), [&] { return dial_stop_; })) return;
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
      commands_.Post([this, dialled] { Adopt(std::move(*dialled)); });
    } catch (const std::exception&) {
      lock.lock();
      need_dial_ = true;
      continue;
    }
    lock.lock();
  }
}

// ------------------------------------------------------------- I/O thread

void Link::Run() {
  while (true) {
    bool stop = false;
    auto batch = commands_.TakeAll(stop);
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
  } catch (const std::exception& e) {
    Lost(e.what());
  } catch (...) {
    Lost("unknown exception");
  }
}

void Link::Lost(const char* what) noexcept {
  try {
    out_.Break(fmt::format("broker link failed: {}", what));
  } catch (...) {
    out_.Break(std::string());  // no memory even for the reason
  }
}

void Link::Turn() {
  if (out_.broken()) Teardown();
  bool more = false;
  if (Connected()) more = ReadFrames();
  if (out_.broken()) Teardown();
  table_.Tick();
  if (out_.broken()) Teardown();

  pollfd fds[2] = {{commands_.wake_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (Connected()) {
    fds[1].fd = amqp_get_sockfd(session_.get());
    count = 2;
  }
  const int timeout = more ? 0 : NextTimeoutMs();
  if (poll(fds, count, timeout) > 0) {
    if (fds[0].revents != 0) commands_.Drain();
    if (count == 2 && fds[1].revents != 0) last_rx_ = Clock::now();
  }
  if (Connected() && heartbeat_.count() > 0 && Clock::now() - last_rx_ > SilenceLimit(heartbeat_)) {
    out_.Break("missed heartbeats from the broker");
    Teardown();
  }
}

void Link::Adopt(Session session) {
  if (session_) return;
  session_ = std::move(session);
  out_.Attach(session_.get());
  heartbeat_ = std::chrono::seconds(amqp_get_heartbeat(session_.get()));
  table_.LinkUp(amqp_get_channel_max(session_.get()));
  last_rx_ = Clock::now();
}

void Link::Teardown() {
  const std::string why = out_.why();
  out_.Detach();
  session_.reset();
  table_.LinkLost(why);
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
  out_.Detach();
  session_.reset();
  table_.Stop();
}

bool Link::ReadFrames() {
  for (int i = 0; i < kFramesPerTurn; ++i) {
    if (!Connected()) return false;
    amqp_frame_t frame;
    timeval zero{0, 0};
    const int rc = amqp_simple_wait_frame_noblock(session_.get(), &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return false;
    if (rc != AMQP_STATUS_OK) {
      out_.Break(fmt::format("read from the broker: {}", StatusText(rc)));
      return false;
    }
    last_rx_ = Clock::now();
    HandleFrame(frame);
    if (session_) amqp_maybe_release_buffers(session_.get());
  }
  return true;
}

void Link::HandleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return table_.HandleContent(frame);
  if (frame.channel != 0) return table_.HandleMethod(frame.channel, frame.payload.method);
  if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const std::string why = BrokerCloseText(frame.payload.method);
    amqp_connection_close_ok_t ok{};
    out_.Method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    out_.Break(why);
  }
  // connection.blocked and .unblocked: publishing simply waits meanwhile.
}

int Link::NextTimeoutMs() const {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTurn);
  if (!Connected()) return static_cast<int>(wait.count());
  const auto now = Clock::now();
  auto consider = [&](Clock::time_point t) {
    if (t == Clock::time_point::max()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now);
    wait =
        std::max(std::chrono::milliseconds(0), std::min(wait, left + std::chrono::milliseconds(1)));
  };
  if (heartbeat_.count() > 0) {
    wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat_) * kQuietTurnTenths / 10;
    consider(last_rx_ + SilenceLimit(heartbeat_));
  }
  consider(table_.NextDue());
  return static_cast<int>(wait.count());
}

}  // namespace rabbitmq
