// A named thread that runs one job until the job returns or is asked to
// stop, and that its owner stops and waits for within a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/thread_name.h"

namespace common {

class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `job` on a thread named `name`; the job returns soon after its
  // stop token is asked to stop.
  Worker(std::string name, std::function<void(std::stop_token)> job)
      : thread_(
            [state = state_, name = std::move(name), job = std::move(job)](std::stop_token stop) {
              NameThisThread(name);
              job(std::move(stop));
              {
                std::lock_guard lock(state->mu);
                state->ended = true;
              }
              state->cv.notify_all();
            }) {}
  // Asks the job to stop and waits for it without a bound (an abandoned
  // thread is not waited for).
  ~Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Asks the job to stop; returns at once.
  void RequestStop() { thread_.request_stop(); }

  // Asks the job to stop and waits until it has ended, `deadline` has
  // passed or `cut` is cancelled; returns whether it ended (it is joined
  // then).
  bool StopBy(Clock::time_point deadline, const Context& cut = Context::Background()) {
    RequestStop();
    const auto wake = cut.OnCancel([state = state_] {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    const auto over = [&] { return state_->ended || cut.Done(); };
    if (deadline == Clock::time_point::max()) {
      state_->cv.wait(lock, over);
    } else {
      state_->cv.wait_until(lock, deadline, over);
    }
    if (!state_->ended) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // Lets the thread go on by itself, for a process that leaves under it
  // (a job busy past its owner's bound).
  void Abandon() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::jthread thread_;
};

}  // namespace common
