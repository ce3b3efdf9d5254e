// The command-and-answer mechanism between the program's threads and the
// link's I/O thread. A caller posts a command (a closure that the I/O thread
// runs) and waits, bounded, for its answer; the I/O thread sleeps in poll()
// on the queue's eventfd beside the broker's socket and runs every waiting
// command in each turn of its loop. A command sends what it has to and
// returns at once; the broker's reply, a channel close or a link loss
// answers it later.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/result.h"
#include "rabbitmq/errors.h"

namespace rabbitmq {

class CommandQueue {
 public:
  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // The eventfd the I/O thread polls; -1 when it could not be created.
  int wake_fd() const { return wake_fd_; }
  // Any thread. False once the queue is stopped: the command never runs.
  bool Post(std::function<void()> command);
  // The I/O thread: every command posted so far, in order. `stopped` tells
  // that the queue was stopped: no command comes after these.
  std::deque<std::function<void()>> TakeAll(bool& stopped);
  // The I/O thread, after poll() woke on the eventfd.
  void Drain();
  // Refuses every later command and wakes the I/O thread.
  void Stop();

 private:
  void Wake();

  std::mutex mu_;
  std::deque<std::function<void()>> commands_;
  bool stopped_ = false;
  int wake_fd_ = -1;
};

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

// Posts `body(answer)` to the I/O thread and waits up to `timeout` for the
// answer. A command that throws answers its caller with the exception's text
// and lets the exception go on to the I/O thread, which takes it for a link
// loss.
template <typename T, typename Body>
common::Result<T> Ask(CommandQueue& queue, std::chrono::seconds timeout, Body body) {
  Answer<T> answer;
  auto future = answer.Future();
  const bool posted = queue.Post([answer, body = std::move(body)]() mutable {
    try {
      body(answer);
    } catch (const std::exception& e) {
      answer(common::Fail(fmt::format("broker link failed: {}", e.what())));
      throw;
    }
  });
  if (!posted) return common::Fail(ErrClosed());
  if (future.wait_for(timeout) != std::future_status::ready && answer.Abandon()) {
    return common::Fail(fmt::format("no answer from the broker link within {} s", timeout.count()));
  }
  return future.get();
}

}  // namespace rabbitmq
