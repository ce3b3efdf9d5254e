// The broker link: one AMQP connection of the client library, owned by one
// I/O thread, shared by every thread of the program.
//
// Threading. The client library must never be used from two threads, so
// exactly one thread, the I/O thread, touches the library's connection. Other
// threads post commands to it and wait, bounded, for the answers
// (commands.h). The I/O thread never blocks on the broker: it sends a method
// and goes on; the reply completes the command when it arrives. It reads
// frames without waiting, assembles deliveries (frames.h) and hands each to
// its consumer's queue, which never blocks either. Only a write can hold it
// up, and a write the broker takes nothing of fails after two heartbeat
// intervals (the TCP user time-out set when the link is dialled). Nothing
// thrown on it ends the process: an exception there is a link loss.
//
// Healing. When the link breaks (socket error, connection.close from the
// broker, two heartbeat intervals of silence, an exception on the I/O
// thread) the I/O thread drops the library connection and the dialer thread,
// after a wait around the retry delay (RetryWait), dials the same URI again
// until it succeeds, without limit and without a log line; the I/O thread
// then adopts the new connection. A channel that breaks is opened again after such a wait unless
// the program closed it, with its prefetch setting and its consumers
// (channels.h).
//
// Threads: the I/O thread and the dialer, for the life of the link; nothing
// else, however often the link breaks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/result.h"
#include "rabbitmq/channel.h"
#include "rabbitmq/channels.h"
#include "rabbitmq/commands.h"
#include "rabbitmq/dial.h"
#include "rabbitmq/dial_options.h"
#include "rabbitmq/message.h"
#include "rabbitmq/outbox.h"
#include "rabbitmq/uri.h"

namespace rabbitmq {

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Dials once; on success the link runs its threads until it is destroyed.
  static common::Result<std::shared_ptr<Link>> Dial(const std::string& url,
                                                    const DialOptions& options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The operations of Channel and Delivery, each one command of the I/O
  // thread.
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

  // The mean wait before a re-dial, a re-open or a re-registration
  // (KAVLO_RETRY_DELAY_MS).
  std::chrono::milliseconds RetryDelay() const { return delay_; }

  // Test seam: the I/O thread throws `fault` from inside its loop, as an
  // allocation failure or a library error turned exception would.
  void ThrowOnIoThreadForTest(std::exception_ptr fault);

 private:
  Link(URI uri, DialOptions options, Session first, std::chrono::milliseconds delay);
  void Start();
  template <typename T, typename Body>
  common::Result<T> Ask(Body body) {
    return rabbitmq::Ask<T>(commands_, options_.call_timeout, std::move(body));
  }

  // The dialer thread.
  void DialLoop();

  // The I/O thread.
  void Run();
  template <typename Step>
  void Guarded(Step&& step) noexcept;
  void Lost(const char* what) noexcept;
  void Turn();
  void Adopt(Session session);
  bool Connected() const { return out_.Connected(); }
  void Teardown();
  void Shutdown();
  bool ReadFrames();
  void HandleFrame(const amqp_frame_t& frame);
  int NextTimeoutMs() const;

  const URI uri_;
  const DialOptions options_;
  const std::chrono::milliseconds delay_;

  CommandQueue commands_;

  // The dialer's hand-shake with the I/O thread.
  std::mutex dial_mu_;
  std::condition_variable dial_cv_;
  bool need_dial_ = false;
  bool dial_stop_ = false;

  // I/O thread only.
  Session session_;
  Outbox out_;
  ChannelTable table_{out_, delay_};
  std::chrono::seconds heartbeat_{0};
  Clock::time_point last_rx_{};

  std::thread io_thread_;
  std::thread dial_thread_;
};

}  // namespace rabbitmq
