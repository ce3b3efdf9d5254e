// The broker link: one AMQP connection of the client library, owned by one
// I/O thread, shared by every thread of the program.
//
// Threading. The client library must never be used from two threads, so
// exactly one thread, the I/O thread, touches the library's connection. Other
// threads post commands (closures run on the I/O thread) through a locked
// queue and an eventfd that wakes it, and wait on a future for the answer,
// each wait bounded by kCallTimeout. The I/O thread never blocks on the
// broker: it sends a method and goes on; the reply completes the command when
// it arrives. It reads frames without waiting, assembles deliveries and hands
// each to its consumer's queue, which never blocks either. Only a write can
// hold it up, and a write the broker takes nothing of fails after two
// heartbeat intervals (the TCP user time-out set when the link is dialled).
//
// Healing. When the link breaks (socket error, connection.close from the
// broker, two heartbeat intervals of silence) the I/O thread drops the
// library connection and the dialer thread, after the retry delay, dials the
// same URI again until it succeeds, without limit and without a log line;
// the I/O thread then adopts the new connection. A channel that breaks (the
// broker closed it or the link went) is opened again after the delay unless
// the program closed it, and its prefetch setting and its consumers are set
// up again on the new channel, with the same queue, tag and flags.
//
// Threads: the I/O thread and the dialer, for the life of the link; nothing
// else, however often the link breaks.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "rabbitmq/deliveries.h"
#include "rabbitmq/dial.h"
#include "rabbitmq/dial_options.h"
#include "rabbitmq/message.h"
#include "rabbitmq/uri.h"

namespace rabbitmq {

using Clock = std::chrono::steady_clock;

struct QueueInfo {
  std::string name;
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

// A consumer started through Consume. Its settings are fixed; its
// registration state belongs to the I/O thread; its deliveries go to the
// reader through `deliveries`.
struct ConsumerCore {
  std::string queue;
  std::string tag;
  bool auto_ack = false;
  bool exclusive = false;
  bool no_local = false;
  bool no_wait = false;
  Table args;
  std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();

  // I/O thread only.
  enum class State { Idle, Registering, Active };
  State state = State::Idle;
  std::uint64_t serial = 0;  // the underlying channel it is registered on
  std::string active_tag;    // the tag the broker confirmed
  Clock::time_point retry_at{};
};

// The state behind a Channel. `closed` is the program's flag; everything
// else belongs to the I/O thread.
struct ChannelCore {
  std::atomic<int> closed{0};

  std::uint16_t number = 0;  // current underlying channel, 0 while there is none
  std::uint64_t serial = 0;  // its serial, unique over the life of the link
  bool opening = false;
  Clock::time_point reopen_at{};
  struct Prefetch {
    std::uint16_t count;
    std::uint32_t size;
    bool global;
  };
  std::optional<Prefetch> prefetch;
  std::vector<std::shared_ptr<ConsumerCore>> consumers;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Dials once; on success the link runs its threads until it is destroyed.
  static common::Result<std::shared_ptr<Link>> Dial(const std::string& url,
                                                    const DialOptions& options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::chrono::milliseconds retry_delay() const { return delay_; }

  common::Result<std::shared_ptr<ChannelCore>> OpenChannel();
  // Closes the current underlying channel and stops re-opening; the caller
  // has set `closed`. Without a current channel: the not-open error.
  common::Status CloseChannel(const std::shared_ptr<ChannelCore>& channel);
  void CloseChannelLater(const std::shared_ptr<ChannelCore>& channel);
  common::Result<QueueInfo> QueueDeclare(const std::shared_ptr<ChannelCore>& channel,
                                         const std::string& name, bool passive, bool durable,
                                         bool auto_delete, bool exclusive, bool no_wait,
                                         const Table& args);
  common::Status Qos(const std::shared_ptr<ChannelCore>& channel, std::uint16_t count,
                     std::uint32_t size, bool global);
  common::Status Publish(const std::shared_ptr<ChannelCore>& channel, const std::string& exchange,
                         const std::string& key, bool mandatory, bool immediate,
                         const Publishing& msg);
  // Publishes on the channel's current underlying channel, then acknowledges
  // `delivery` on the channel it came from: one trip to the I/O thread.
  std::pair<common::Status, common::Status> PublishAndAck(
      const std::shared_ptr<ChannelCore>& channel, const std::string& exchange,
      const std::string& key, const Publishing& msg, const Delivery& delivery);
  // Registers the consumer as soon as the channel is open; returns at once.
  void StartConsumer(const std::shared_ptr<ChannelCore>& channel,
                     const std::shared_ptr<ConsumerCore>& consumer);
  common::Status Ack(std::uint64_t channel_serial, std::uint64_t delivery_tag, bool multiple);

  // Test seam: the I/O thread throws `fault` from inside its loop, as an
  // allocation failure or a library error turned exception would.
  void ThrowOnIoThreadForTest(std::exception_ptr fault);

 private:
  struct Rpc {
    std::vector<amqp_method_number_t> replies;
    std::function<void(const amqp_method_t&)> ok;
    std::function<void(const common::Error&)> fail;
  };
  struct Incoming {
    bool keep = false;  // a delivery for a consumer (not a returned message)
    Delivery delivery;
    std::uint64_t size = 0;
    bool have_header = false;
  };
  enum class WireState { Opening, Open, Closing };
  // One underlying channel of the current library connection.
  struct Wire {
    std::uint64_t serial = 0;
    std::shared_ptr<ChannelCore> core;
    WireState state = WireState::Opening;
    std::deque<Rpc> rpcs;  // sent, awaiting their replies in order
    std::optional<Incoming> incoming;
  };

  Link(URI uri, DialOptions options, Session first, std::chrono::milliseconds delay);
  void Start();

  // Any thread.
  bool Post(std::function<void()> command);
  template <typename T, typename Body>
  common::Result<T> Ask(Body body);

  // The dialer thread.
  void DialLoop();

  // The I/O thread.
  void Run();
  template <typename Step>
  void Guarded(Step&& step) noexcept;
  void Lost(const char* what) noexcept;
  void Turn();
  void Adopt(Session session);
  bool Connected() const { return session_ != nullptr && !broken_; }
  void Break(const std::string& why);
  void Teardown();
  void Shutdown();
  bool ReadFrames();
  void HandleFrame(const amqp_frame_t& frame);
  void HandleMethod(std::uint16_t number, const amqp_method_t& method);
  // Refuses a message whose body is over kMaxBodySize before any of it
  // arrives; its body frames are then skipped.
  void Refuse(std::uint16_t number, const Wire& wire, const Incoming& in);
  void Complete(Wire& wire);
  void WireLost(Wire wire, const std::string& why);
  void Tick();
  int NextTimeoutMs() const;
  std::uint16_t AllocNumber();
  bool Send(std::uint16_t number, amqp_method_number_t id, void* method);
  void Call(std::uint16_t number, amqp_method_number_t id, void* method,
            std::vector<amqp_method_number_t> replies, std::function<void(const amqp_method_t&)> ok,
            std::function<void(const common::Error&)> fail);
  void StartOpen(const std::shared_ptr<ChannelCore>& core,
                 std::function<void(common::Status)> done);
  void Reopened(const std::shared_ptr<ChannelCore>& core, const common::Status& status);
  void SendClose(const std::shared_ptr<ChannelCore>& core,
                 std::function<void(common::Status)> done);
  void Register(const std::shared_ptr<ChannelCore>& core,
                const std::shared_ptr<ConsumerCore>& consumer);
  std::uint16_t OpenNumber(const ChannelCore& core) const;
  std::uint16_t NumberOfSerial(std::uint64_t serial) const;
  common::Status DoPublish(std::uint16_t number, const std::string& exchange,
                           const std::string& key, bool mandatory, bool immediate,
                           const Publishing& msg);
  common::Status DoAck(std::uint64_t serial, std::uint64_t tag, bool multiple);

  const URI uri_;
  const DialOptions options_;
  const std::chrono::milliseconds delay_;

  // Commands for the I/O thread.
  std::mutex mu_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  int wake_fd_ = -1;

  // The dialer's hand-shake with the I/O thread.
  std::mutex dial_mu_;
  std::condition_variable dial_cv_;
  bool need_dial_ = false;
  bool dial_stop_ = false;

  // I/O thread only.
  Session session_;
  bool broken_ = false;
  std::string broken_why_;
  std::chrono::seconds heartbeat_{0};
  std::uint16_t channel_max_ = 0;
  std::uint16_t next_number_ = 1;
  std::uint64_t next_serial_ = 1;
  Clock::time_point last_rx_{};
  std::map<std::uint16_t, Wire> wires_;
  std::vector<std::shared_ptr<ChannelCore>> channels_;  // open for the program

  std::thread io_thread_;
  std::thread dial_thread_;
};

}  // namespace rabbitmq
