#include "rabbitmq/channels.h"

#include <algorithm>

#include "common/logger.h"
#include "rabbitmq/amqp_error.h"
#include "rabbitmq/errors.h"
#include "rabbitmq/retry_wait.h"

namespace rabbitmq {

void ChannelTable::LinkUp(int channel_max) {
  channel_max_ =
      static_cast<std::uint16_t>(channel_max <= 0 || channel_max > 65535 ? 65535 : channel_max);
}

void ChannelTable::LinkLost(const std::string& why) {
  auto wires = std::move(wires_);
  wires_.clear();
  for (auto& [number, wire] : wires) WireLost(std::move(wire), why);
}

void ChannelTable::Stop() {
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

void ChannelTable::OpenForProgram(
    std::function<bool(common::Result<std::shared_ptr<ChannelCore>>)> answer) {
  if (!out_.Connected()) {
    answer(common::Fail(ErrClosed()));
    return;
  }
  auto core = std::make_shared<ChannelCore>();
  Open(core, [this, core, answer](common::Status st) {
    if (!st) {
      answer(common::Fail(st.error()));
      return;
    }
    channels_.push_back(core);
    if (answer(core)) return;
    // The caller gave up waiting: nobody would ever close this channel.
    core->closed.store(1);
    Close(core, [](common::Status) {});
  });
}

void ChannelTable::Close(const std::shared_ptr<ChannelCore>& core, Done done) {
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

void ChannelTable::AddConsumer(const std::shared_ptr<ChannelCore>& core,
                               const std::shared_ptr<ConsumerCore>& consumer) {
  if (core->closed.load() != 0) return consumer->deliveries->End();
  consumer->state = ConsumerCore::State::Idle;
  consumer->retry_at = Clock::now();
  core->consumers.push_back(consumer);
}

void ChannelTable::Call(std::uint16_t number, amqp_method_number_t id, void* method,
                        std::vector<amqp_method_number_t> replies, Reply ok, Failure fail) {
  auto it = wires_.find(number);
  if (it == wires_.end() || !out_.Connected()) return fail(ErrClosed());
  it->second.rpcs.push_back(Rpc{std::move(replies), std::move(ok), std::move(fail)});
  // A failed write breaks the link; the link's loss fails the pending call.
  out_.Method(number, id, method);
}

std::uint16_t ChannelTable::OpenNumber(const ChannelCore& core) const {
  if (!out_.Connected() || core.number == 0) return 0;
  auto it = wires_.find(core.number);
  if (it == wires_.end() || it->second.state != WireState::Open || it->second.serial != core.serial)
    return 0;
  return core.number;
}

std::uint16_t ChannelTable::NumberOfSerial(std::uint64_t serial) const {
  if (!out_.Connected()) return 0;
  for (const auto& [number, wire] : wires_) {
    if (wire.serial == serial) return wire.state == WireState::Open ? number : 0;
  }
  return 0;
}

void ChannelTable::HandleMethod(std::uint16_t number, const amqp_method_t& method) {
  auto it = wires_.find(number);
  if (it == wires_.end()) {
    // A channel the link no longer knows: answer a close so the number can
    // be used again; drop anything else.
    if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      out_.Method(number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    return;
  }
  Wire& wire = it->second;
  switch (method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const std::string why = BrokerCloseText(method);
      amqp_channel_close_ok_t ok{};
      out_.Method(number, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      Wire lost = std::move(wire);
      wires_.erase(it);
      WireLost(std::move(lost), why);
      return;
    }
    case AMQP_BASIC_DELIVER_METHOD:
      wire.incoming = IncomingMessage::Delivered(
          *static_cast<const amqp_basic_deliver_t*>(method.decoded), wire.state == WireState::Open);
      return;
    case AMQP_BASIC_RETURN_METHOD:
      wire.incoming = IncomingMessage::Returned();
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
            c->retry_at = Clock::now() + RetryWait(delay_);
          }
        }
      }
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{};
        ok.consumer_tag = m->consumer_tag;
        out_.Method(number, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      return;
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      const auto* m = static_cast<const amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t ok{};
      ok.active = m->active;
      out_.Method(number, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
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

void ChannelTable::HandleContent(const amqp_frame_t& frame) {
  auto it = wires_.find(frame.channel);
  if (it == wires_.end() || !it->second.incoming) return;
  Wire& wire = it->second;
  switch (wire.incoming->Add(frame)) {
    case IncomingMessage::Step::More:
      return;
    case IncomingMessage::Step::Refused:
      return Refuse(frame.channel, wire, *wire.incoming);
    case IncomingMessage::Step::Complete:
      return Complete(wire);
  }
}

void ChannelTable::Tick() {
  if (!out_.Connected()) return;
  const auto now = Clock::now();
  const auto channels = channels_;
  for (const auto& core : channels) {
    if (!out_.Connected()) return;
    if (core->closed.load() != 0) continue;
    if (core->number == 0) {
      if (!core->opening && now >= core->reopen_at) {
        Open(core, [this, core](common::Status st) { Reopened(core, st); });
      }
      continue;
    }
    for (const auto& c : core->consumers) {
      if (c->state == ConsumerCore::State::Idle && now >= c->retry_at) Register(core, c);
    }
  }
}

Clock::time_point ChannelTable::NextDue() const {
  auto due = Clock::time_point::max();
  for (const auto& core : channels_) {
    if (core->closed.load() != 0) continue;
    if (core->number == 0) {
      if (!core->opening) due = std::min(due, core->reopen_at);
      continue;
    }
    for (const auto& c : core->consumers) {
      if (c->state == ConsumerCore::State::Idle) due = std::min(due, c->retry_at);
    }
  }
  return due;
}

std::uint16_t ChannelTable::AllocNumber() {
  // The lowest number that is free. A number is free only once the broker
  // has confirmed the close of its last channel (close-ok, or its own close
  // answered), after which it sends nothing more on it, so no late frame can
  // be taken for the new channel's. Reusing numbers matters for memory: the
  // client library keeps a decoding pool of one frame size (128 KiB of
  // address space) for every channel number ever used on a connection, so
  // numbers that went round would hold up to channel_max of them, a pass
  // opening one more every 15 s.
  std::uint16_t n = 1;
  for (const auto& [used, wire] : wires_) {
    if (used != n) break;
    ++n;
  }
  return n <= channel_max_ ? n : 0;
}

void ChannelTable::Open(const std::shared_ptr<ChannelCore>& core, Done done) {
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

void ChannelTable::Reopened(const std::shared_ptr<ChannelCore>& core,
                            const common::Status& status) {
  if (!status) {
    if (core->closed.load() == 0) core->reopen_at = Clock::now() + RetryWait(delay_);
    return;
  }
  // The program may have closed the channel while it was being re-opened.
  if (core->closed.load() != 0) return Close(core, [](common::Status) {});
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

void ChannelTable::Register(const std::shared_ptr<ChannelCore>& core,
                            const std::shared_ptr<ConsumerCore>& consumer) {
  const std::uint16_t number = core->number;
  const std::uint64_t serial = core->serial;
  // Two consumers with one tag on one channel would make the broker close
  // the whole connection; the second waits until the first is gone.
  if (!consumer->tag.empty()) {
    for (const auto& other : core->consumers) {
      if (other != consumer && other->state != ConsumerCore::State::Idle &&
          other->serial == serial && other->active_tag == consumer->tag) {
        consumer->retry_at = Clock::now() + RetryWait(delay_);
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
    if (out_.Method(number, AMQP_BASIC_CONSUME_METHOD, &m))
      consumer->state = ConsumerCore::State::Active;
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
        if (consumer->home_away_said) {
          common::log::Printf("Queue '%s' is consumed again", consumer->queue);
          consumer->home_away_said = false;
        }
      },
      [this, consumer](const common::Error& e) {
        // Refused (the channel is closed with it) or the link went: the
        // registration is tried again after the delay, without a log line.
        consumer->state = ConsumerCore::State::Idle;
        consumer->retry_at = Clock::now() + RetryWait(delay_);
        // Except for a queue whose node is away, which a cluster's rolling
        // restart or a lost node causes for minutes or for good: said once,
        // so that the box's silence is not taken for health.
        if (HomeNodeAway(e) && !consumer->home_away_said) {
          common::log::Printf("Queue '%s' cannot be consumed until its node is back: %s",
                              consumer->queue, e);
          consumer->home_away_said = true;
        }
      });
}

void ChannelTable::WireLost(Wire wire, const std::string& why) {
  const auto now = Clock::now();
  if (wire.core && wire.core->serial == wire.serial && wire.core->number != 0) {
    ChannelCore& core = *wire.core;
    core.number = 0;
    core.serial = 0;
    if (core.closed.load() == 0) core.reopen_at = now + RetryWait(delay_);
    for (auto& c : core.consumers) {
      c->state = ConsumerCore::State::Idle;
      c->retry_at = now + RetryWait(delay_);
    }
  }
  for (auto& rpc : wire.rpcs) rpc.fail(common::Error(why));
}

void ChannelTable::Refuse(std::uint16_t number, const Wire& wire, const IncomingMessage& in) {
  const ConsumerCore* consumer = ConsumerOf(wire, in.delivery().consumer_tag);
  common::log::Printf(
      "Refused a message of %d bytes on queue '%s' (the limit is %d bytes)", in.body_size(),
      consumer != nullptr ? consumer->queue : in.delivery().routing_key, kMaxBodySize);
  // Not requeued: it would come straight back. A consumer that does not
  // acknowledge has lost the message already.
  if (consumer != nullptr && !consumer->auto_ack)
    (void)out_.Reject(number, in.delivery().delivery_tag);
}

void ChannelTable::Complete(Wire& wire) {
  IncomingMessage in = std::move(*wire.incoming);
  wire.incoming.reset();
  if (!in.kept()) return;
  ConsumerCore* consumer = ConsumerOf(wire, in.delivery().consumer_tag);
  if (consumer == nullptr || consumer->state != ConsumerCore::State::Active) return;
  Delivery& delivery = in.delivery();
  delivery.link_ = link_;
  delivery.channel_serial_ = wire.serial;
  consumer->deliveries->Put(std::move(delivery));
}

ConsumerCore* ChannelTable::ConsumerOf(const Wire& wire, const std::string& tag) const {
  if (!wire.core) return nullptr;
  for (const auto& c : wire.core->consumers) {
    if (c->serial == wire.serial && c->active_tag == tag) return c.get();
  }
  return nullptr;
}

}  // namespace rabbitmq
