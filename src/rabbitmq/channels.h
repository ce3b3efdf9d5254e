// The state machine of the program's channels and consumers, run by the
// link's I/O thread on the underlying channels of the current library
// connection ("wires", numbered by the connection, each with a serial unique
// over the life of the link).
//
// A program channel (ChannelCore) is carried by one wire after another:
//
//   state        event                                 next
//   -----------  ------------------------------------  ---------------------------------
//   (new)        Open: channel.open sent               opening
//   opening      channel.open-ok                       open; the opener is answered, and
//                                                      if it gave up waiting, closing
//   opening      refused, or the link lost             gone; the opener gets the error
//   open         channel.close from the broker, or     broken; re-open due after the
//                the link lost                         retry delay
//   broken       re-open due and the link up           re-opening: channel.open sent
//   re-opening   channel.open-ok                       open; its prefetch is set again
//   re-opening   refused, or the link lost             broken; re-open due after the delay
//   any          Close by the program (closed = 1)     closing: channel.close sent, its
//                                                      consumers ended; never opened again
//   closing      channel.close-ok, or the link lost    gone
//
// A consumer (ConsumerCore) of an open channel:
//
//   state        event                                 next
//   -----------  ------------------------------------  ---------------------------------
//   Idle         its retry time passed, channel open   Registering: basic.consume sent
//   Registering  basic.consume-ok                      Active: deliveries flow
//   Registering  refused (the broker closes the        Idle; retry after the delay
//                channel too), or the channel lost     (a queue whose node is away is
//                                                      one log line, and one more
//                                                      once it is consumed again)
//   Active       a delivery                            Active; handed to the reader, or,
//                                                      over kMaxBodySize, rejected unread
//   Active       basic.cancel from the broker, or the  Idle; retry after the delay
//                channel lost
//   any          its channel closed by the program     ended: its deliveries end
//
// Pitfalls this keeps clear of: any method on a wire that is not open makes
// the broker close the whole connection, and a delivery tag belongs to the
// wire it came on.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "rabbitmq/deliveries.h"
#include "rabbitmq/frames.h"
#include "rabbitmq/message.h"
#include "rabbitmq/outbox.h"

namespace rabbitmq {

class Link;

using Clock = std::chrono::steady_clock;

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
  std::uint64_t serial = 0;  // the wire it is registered on
  std::string active_tag;    // the tag the broker confirmed
  Clock::time_point retry_at{};
  bool home_away_said = false;  // its queue's node is away, and the log says so
};

// The state behind a Channel. `closed` is the program's flag; everything
// else belongs to the I/O thread.
struct ChannelCore {
  std::atomic<int> closed{0};

  std::uint16_t number = 0;  // its open wire, 0 while there is none
  std::uint64_t serial = 0;  // that wire's serial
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

// I/O thread only.
class ChannelTable {
 public:
  using Done = std::function<void(common::Status)>;
  using Reply = std::function<void(const amqp_method_t&)>;
  using Failure = std::function<void(const common::Error&)>;

  ChannelTable(Outbox& out, std::chrono::milliseconds delay) : out_(out), delay_(delay) {}
  // The link that deliveries are acknowledged through.
  void SetLink(std::weak_ptr<Link> link) { link_ = std::move(link); }

  // A new library connection with the broker's channel limit.
  void LinkUp(int channel_max);
  // The connection is gone: every wire with it, for `why`.
  void LinkLost(const std::string& why);
  // The link stops: every call fails, every consumer ends.
  void Stop();

  // Opens a channel for the program and hands it to `answer`; when `answer`
  // does not take it (its caller gave up), the channel is closed again.
  void OpenForProgram(std::function<bool(common::Result<std::shared_ptr<ChannelCore>>)> answer);
  // Closes the channel's wire for good and ends its consumers; without an
  // open wire: the not-open error.
  void Close(const std::shared_ptr<ChannelCore>& core, Done done);
  // Keeps `consumer` registered on the channel while the channel lives.
  void AddConsumer(const std::shared_ptr<ChannelCore>& core,
                   const std::shared_ptr<ConsumerCore>& consumer);
  // Sends a method that the broker answers with one of `replies` on wire
  // `number`; a channel close or a link loss fails it instead.
  void Call(std::uint16_t number, amqp_method_number_t id, void* method,
            std::vector<amqp_method_number_t> replies, Reply ok, Failure fail);

  // The number of the channel's wire while it is open, else 0.
  std::uint16_t OpenNumber(const ChannelCore& core) const;
  // The number of the wire with `serial` while it is open, else 0.
  std::uint16_t NumberOfSerial(std::uint64_t serial) const;

  // From the broker: a method on a channel (not 0), a content frame.
  void HandleMethod(std::uint16_t number, const amqp_method_t& method);
  void HandleContent(const amqp_frame_t& frame);

  // Re-opens and re-registers what is due.
  void Tick();
  // When the next re-open or re-registration is due (max when none is).
  Clock::time_point NextDue() const;

 private:
  enum class WireState { Opening, Open, Closing };
  struct Rpc {
    std::vector<amqp_method_number_t> replies;
    Reply ok;
    Failure fail;
  };
  struct Wire {
    std::uint64_t serial = 0;
    std::shared_ptr<ChannelCore> core;
    WireState state = WireState::Opening;
    std::deque<Rpc> rpcs;  // sent, awaiting their replies in order
    std::optional<IncomingMessage> incoming;
  };

  std::uint16_t AllocNumber();
  void Open(const std::shared_ptr<ChannelCore>& core, Done done);
  void Reopened(const std::shared_ptr<ChannelCore>& core, const common::Status& status);
  void Register(const std::shared_ptr<ChannelCore>& core,
                const std::shared_ptr<ConsumerCore>& consumer);
  void WireLost(Wire wire, const std::string& why);
  // Refuses a message whose body is over kMaxBodySize, before any of it
  // arrives.
  void Refuse(std::uint16_t number, const Wire& wire, const IncomingMessage& in);
  void Complete(Wire& wire);
  ConsumerCore* ConsumerOf(const Wire& wire, const std::string& tag) const;

  Outbox& out_;
  const std::chrono::milliseconds delay_;
  std::weak_ptr<Link> link_;
  std::uint16_t channel_max_ = 0;
  std::uint64_t next_serial_ = 1;
  std::map<std::uint16_t, Wire> wires_;
  std::vector<std::shared_ptr<ChannelCore>> channels_;  // open for the program
};

}  // namespace rabbitmq
