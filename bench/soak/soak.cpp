// The soak: the built daemon through the wear of months in a given time.
//
// An enrolled box with an emulated receipt printer and cash drawer, served on
// the private broker, with the fake back end, runs for the given minutes
// while a client playing the back end sends requests on all three queues in
// a loop, and the soak inflicts over and over what a box meets in a shop over
// months: a peripheral unplugged and plugged in again (every 20 s, printer
// and drawer in turn; a new emulated device each time), the broker dropping
// the daemon's connection (every 60 s), and the back end going down (first
// after 2.5 minutes, then every 4), after which the daemon ends with status
// 42 and is started again in the same working directory after a short
// delay, as systemd's Restart=always does on the box.
//
// Every 10 s, at a moment when no fault is in effect if one comes soon, it
// samples the daemon (threads, open descriptors, Rss and Private_Dirty from
// /proc) and the broker (consumers of the box's three queues, the daemon's
// connections and their channels). At the end it prints
// the samples, the outcome of every request, the print jobs' check and the
// verdict. The daemon held when:
// - within each process's life, from its first quiet sample (no fault in
//   effect or settling) after its first minute (start-up, caches, the first
//   replugs) to its last quiet sample, the threads, the open descriptors and
//   the consumers of each queue did not grow, and Private_Dirty grew by at
//   most 1024 kB (and at least one life was long enough to be judged). A
//   restart begins a new series: a new process starts from nothing, so
//   growth is compared within one life only, never across a restart;
// - every request sent while nothing was disturbed (no device unplugged, no
//   broker link or daemon being restored, nor within a few seconds after)
//   got the right reply within 10 s. Requests that met a fault may get an
//   empty reply or be answered later: they are counted apart, not failed;
// - every print job answered "OK" came out of the printers exactly once, and
//   no print job came out twice;
// - the daemon ended only when the back end was down (status 42), served its
//   queues again after each start, and ended with status 0 on SIGINT.
//
// For each replug it also measures how long the box was without the device:
// from the unplug until a request on the device's queue sent after it was
// answered right, and the requests on that queue that failed meanwhile, with
// the causes the daemon logged for them.
//
// Usage: soak [minutes] [--replug-away-ms N] [--usb-poll-ms N]
//   minutes           default 10, at most a day
//   --replug-away-ms  how long a replugged device stays away (default 3000)
//   --usb-poll-ms     the daemon's KAVLO_USB_POLL_MS (default 1000; on a box 5000)
// with the private broker's environment sourced (scripts/broker.sh).
// Exit status: 0 held, 1 did not hold (the reasons are printed), 2 could not
// run.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/support/proc.h"
#include "support/amqp_client.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/fake_backend.h"
#include "support/usb_emulation.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::AmqpClient;
using testing_support::Answer;
using testing_support::Broker;
namespace emu = testing_support::usb;

// The daemon's pace. Its defaults (a pass every 15 s, a bus poll every 5 s, a
// retry every 5 s) would let a soak of minutes see few faults healed; the
// tests' pace (100-500 ms) keeps it busier than a box ever is. These keep
// the defaults' order (a poll within a pass, a retry within a pass) at a
// fifth of the time or less, so each fault heals within seconds while the
// daemon still idles between its chores as on a box.
constexpr const char* kCheckIntervalMs = "2000";
constexpr long kUsbPollMs = 1000;  // --usb-poll-ms sets another
constexpr const char* kRetryDelayMs = "1000";

// The faults.
constexpr auto kReplugEvery = 20s;  // a device replugged, printer and drawer in turn
// Three bus polls at the soak's pace: the daemon has seen the device go.
// --replug-away-ms sets another.
constexpr auto kUnpluggedFor = 3s;
constexpr auto kFirstDrop = 50s;     // between two replugs (they fall on multiples of 20 s)
constexpr auto kDropEvery = 60s;     // the broker closes the daemon's connection
constexpr auto kFirstOutage = 150s;  // early enough that a 4-minute soak restarts once
constexpr auto kOutageEvery = 240s;
// /health answers 503 for at least this long, and until the daemon has ended
// but at most kOutageAtMost: with a pass every 2 s the daemon meets the 503
// within its next pass, so 30 s without an exit is a daemon that did not.
constexpr auto kOutageAtLeast = 4s;
constexpr auto kOutageAtMost = 30s;
// Between the daemon's exit and its restart. The unit on a box waits 30 s
// (RestartSec); shortened like the daemon's pace. The soak restarts it once
// the back end is up again (a restart into the outage would only end with
// 42 once more), and no sooner than this after its exit.
constexpr auto kRestartDelay = 2s;

// How long after a fault is over requests may still meet it: the daemon
// sees a plugged device at its next poll (the poll interval), starts its
// service, whose consumer registers once its channel is open (a retry delay
// or two), within this after that poll ...
constexpr auto kReplugSettleAfterPoll = 4s;
// ... re-dials the broker after a retry delay, then re-opens its channels
// and registers its consumers again, each after a delay ...
constexpr auto kDropSettle = 10s;
// ... and, once a started daemon has logged its three queues open, their
// consumers are registered within a retry delay or two.
constexpr auto kStartSettle = 3s;
// A started daemon opens its three queues in its first pass (the back end
// up, the broker local): a minute is ample on a loaded machine.
constexpr auto kServeWithin = 60s;

// How long a request may take. An undisturbed request is answered in
// milliseconds; the bound leaves room for a status read that waits out its
// 3 s on a drawer with nothing to send (a request left over from a fault)
// and for a machine loaded by builds beside the soak.
constexpr auto kReplyBound = 10s;
// Between two rounds of requests (one of each kind): about 20 requests a
// second, far more than a shop makes, without taking a core from the builds
// that share the machine.
constexpr auto kRoundPause = 200ms;
// Between two attempts of the client to connect to the broker.
constexpr auto kClientRetry = 1s;

constexpr auto kSampleEvery = 10s;
// A sample's threads and descriptors are the least of several readings over
// one bus poll: each poll opens every device it enumerates for the length of
// its pass (under the emulation with a socket beside each node), and a call
// to the back end holds a socket for a moment. The least reading leaves those
// out and keeps whatever stays.
constexpr int kSteadyReadings = 5;
constexpr auto kSteadyGap = 250ms;
// A sample waits at most this long for the faults in effect to settle, so
// that most samples see the daemon at rest; half the sampling interval keeps
// the samples about 10 s apart.
constexpr auto kQuietWait = 5s;
// A process's start-up: what it reaches in its first minute is its level;
// only growth after that is judged.
constexpr auto kFirstMinute = 60s;
constexpr long kDirtyGrowthLimitKb = 1024;
// SIGINT at the end: the daemon lets its running handlers finish within a
// bound of its own (seconds) and ends with status 0.
constexpr auto kStopWithin = 15s;
// The step of the main loop and of the broker thread: faults and samples
// are due at whole seconds.
constexpr auto kTick = 100ms;
// A day: the emulated bus gives its addresses round as a host does, so
// replugs never run out of them.
constexpr int kMaxMinutes = 24 * 60;

constexpr const char* kVersionReply = "v2.5.1\n";
constexpr std::size_t kPrintJobBytes = 2048;

Clock::time_point g_begin;
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(t - g_begin).count();
}
double Now() {
  return Since(Clock::now());
}

// One line of what happens, as it happens.
void Event(const std::string& text) {
  std::printf("[%7.1f s] %s\n", Now(), text.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  std::exit(2);
}

// Stretches of time in which a fault was in effect or being healed (until
// its settle time after it ended). Written by the threads that inflict the
// faults, read by the load and the samples.
class Disturbances {
 public:
  std::size_t Begin(const std::string& what) {
    std::lock_guard lock(mu_);
    spans_.push_back({Clock::now(), Clock::time_point::max(), what});
    return spans_.size() - 1;
  }
  void End(std::size_t span, Clock::duration settle) {
    std::lock_guard lock(mu_);
    spans_[span].until = Clock::now() + settle;
  }
  // Whether any of them but `except` met the time from `from` to `to`.
  bool Met(Clock::time_point from, Clock::time_point to,
           std::size_t except = static_cast<std::size_t>(-1)) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      if (i != except && spans_[i].from <= to && spans_[i].until >= from) return true;
    }
    return false;
  }

 private:
  struct Span {
    Clock::time_point from, until;
    std::string what;
  };
  mutable std::mutex mu_;
  std::vector<Span> spans_;
};

// The drawer plugged in now, on which the load scripts the status packets.
// Each drawer plugged in plays one state for its life, "closed" and "open"
// in turn from one to the next: a status request that was not carried out
// (an empty reply while the drawer was being replugged) leaves its packet
// queued, and a later read takes it, which must then still be the truth. A
// status request sent while no drawer is plugged in may be read from the next
// drawer; that drawer gets one packet more for each.
class DrawerSlot {
 public:
  void Set(emu::EmulatedDevice* drawer) {
    std::lock_guard lock(mu_);
    drawer_ = drawer;
    if (drawer != nullptr) ++plugs_;
  }
  // Scripts the packet of one status request; the reply it must get, or
  // nothing while no drawer is plugged in.
  std::optional<std::string> ScriptStatus() {
    std::lock_guard lock(mu_);
    if (drawer_ == nullptr) {
      ++owed_;
      return std::nullopt;
    }
    const bool open = plugs_ % 2 == 0;
    for (int i = 0; i <= owed_; ++i) drawer_->QueueInPacket(std::string(1, open ? '\x80' : '\x00'));
    owed_ = 0;
    return open ? "open" : "closed";
  }

 private:
  std::mutex mu_;
  emu::EmulatedDevice* drawer_ = nullptr;
  int plugs_ = 0;
  int owed_ = 0;
};

enum class Outcome {
  Ok,              // the right reply within the bound
  EmptyInFault,    // an empty reply, the request having met a fault
  OtherInFault,    // another wrong reply, having met a fault
  NoReplyInFault,  // no reply within the bound, having met a fault
  Wrong,           // a wrong reply, nothing disturbed: failed
  NoReply,         // no reply within the bound, nothing disturbed: failed
  ClientLost,      // the client's own link broke: neither the daemon's merit nor fault
  NotSent,         // the client could not publish it
};
constexpr std::array kOutcomeNames = {"ok",    "empty*", "other*",      "none*",
                                      "WRONG", "NONE",   "client lost", "not sent"};
constexpr std::size_t kOutcomes = kOutcomeNames.size();

struct Request {
  std::string kind;  // "version", "status", "open", "print"
  std::string queue, body;
  std::optional<std::string> expected;  // nothing: no drawer was plugged in
  Clock::time_point sent;
  int job = -1;  // the print job's number
  Outcome outcome = Outcome::NotSent;
  std::string got;                  // the reply within the bound
  std::optional<std::string> late;  // the reply that came after the bound
  int replies = 0;                  // every reply with its correlation id
};

std::string JobMarker(int job) {
  return fmt::format("[soak job {:06d}]", job);
}
// A receipt of about 2 KB that names its job once, at its start: text lines
// without '[' after the marker, so that the marker is found only where it is.
std::string PrintJob(int job) {
  std::string body = JobMarker(job) + "\n";
  while (body.size() < kPrintJobBytes) {
    body += fmt::format("line {:02d} of a long receipt: 1 x coffee 3.50, 2 x bun 4.80\n",
                        body.size() / 64);
  }
  body.resize(kPrintJobBytes - 1);
  return body + "\n";
}

// The client that plays the back end, on a thread of its own: rounds of
// "version" on the box queue, "status" and "open" on the drawer's, a print
// job on the printer's, each awaited (bounded) before the next is sent.
// Replies that come after their bound are matched to their requests by
// correlation id.
class Load {
 public:
  Load(const Broker& broker, std::string id, DrawerSlot& drawer, const Disturbances& disturbances)
      : broker_(broker), id_(std::move(id)), drawer_(drawer), disturbances_(disturbances) {}

  // The local port of the client's connection, 0 while it has none.
  int ClientPort() const { return client_port_.load(); }

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      for (const char* kind : {"version", "status", "open", "print"}) {
        if (stop.stop_requested()) break;
        if (!client_ && !Connect(stop)) break;
        Exchange(Prepare(kind));
      }
      std::this_thread::sleep_for(kRoundPause);
    }
  }

  // What the load saw on a device's queue from its unplug on: the requests
  // that failed, until one sent after the unplug was answered right.
  struct Watch {
    Clock::time_point from;
    int failed = 0;
    std::optional<Clock::time_point> back;  // when that answer came
  };
  // Starts watching `queue` from now, ending a watch it had.
  void StartWatch(const std::string& queue) {
    std::lock_guard lock(watch_mu_);
    Watch w;
    w.from = Clock::now();
    watches_[queue] = w;
  }
  // The watch of `queue` once its device is back, or with `end` in any case;
  // it ends then.
  std::optional<Watch> TakeWatch(const std::string& queue, bool end) {
    std::lock_guard lock(watch_mu_);
    const auto found = watches_.find(queue);
    if (found == watches_.end() || (!end && !found->second.back)) return std::nullopt;
    Watch w = found->second;
    watches_.erase(found);
    return w;
  }

  // Read once the thread has ended.
  const std::vector<Request>& requests() const { return requests_; }
  int reconnects() const { return reconnects_; }
  int strays() const { return strays_; }

 private:
  bool Connect(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto client = AmqpClient::Connect(broker_.amqp_url());
      if (client) {
        client_ = std::move(*client);
        client_port_ = client_->local_port();
        return true;
      }
      Event("the client cannot connect to the broker: " + client.error().text());
      std::this_thread::sleep_for(kClientRetry);
    }
    return false;
  }

  // The client's link broke: requests still awaited lose their reply queue.
  void Reconnect() {
    client_.reset();
    client_port_ = 0;
    by_correlation_.clear();
    ++reconnects_;
    Event("the client's connection broke; it connects again");
  }

  Request Prepare(const std::string& kind) {
    Request r;
    r.kind = kind;
    if (kind == "version") {
      r.queue = id_ + "-kavlo";
      r.body = "version";
      r.expected = kVersionReply;
    } else if (kind == "status") {
      r.queue = id_ + "-1a86-7584";
      r.body = "status";
      r.expected = drawer_.ScriptStatus();
    } else if (kind == "open") {
      r.queue = id_ + "-1a86-7584";
      r.body = "open";
      r.expected = "OK";
    } else {
      r.queue = id_ + "-04b8-0202";
      r.job = next_job_++;
      r.body = PrintJob(r.job);
      r.expected = "OK";
    }
    return r;
  }

  // Sends one request and waits (bounded) for its reply, taking late replies
  // of earlier ones on the way.
  void Exchange(Request r) {
    r.sent = Clock::now();
    auto correlation = client_->Send(r.queue, r.body);
    if (!correlation) {
      r.outcome = Outcome::NotSent;
      requests_.push_back(std::move(r));
      Reconnect();
      return;
    }
    const std::size_t index = requests_.size();
    requests_.push_back(std::move(r));
    by_correlation_[*correlation] = index;
    const auto deadline = requests_[index].sent + kReplyBound;
    for (;;) {
      // Rounded up, so that the client's time limit is not before ours.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) {
        Settle(requests_[index], std::nullopt);
        return;
      }
      auto reply = client_->WaitReply(left);
      if (!reply) {
        if (Clock::now() < deadline) {  // not the time limit: the link broke
          requests_[index].outcome = Outcome::ClientLost;
          Reconnect();
          return;
        }
        continue;
      }
      const auto found = reply->correlation_id ? by_correlation_.find(*reply->correlation_id)
                                               : by_correlation_.end();
      if (found == by_correlation_.end()) {
        ++strays_;
        continue;
      }
      Request& answered = requests_[found->second];
      ++answered.replies;
      if (found->second == index && answered.replies == 1) {
        Settle(answered, reply->body);
        return;
      }
      if (!answered.late && answered.replies == 1) answered.late = reply->body;
    }
  }

  void Settle(Request& r, const std::optional<std::string>& reply) {
    if (reply) r.got = *reply;
    if (reply && r.expected && *reply == *r.expected) {
      r.outcome = Outcome::Ok;
    } else if (!r.expected || disturbances_.Met(r.sent, Clock::now())) {
      r.outcome = !reply           ? Outcome::NoReplyInFault
                  : reply->empty() ? Outcome::EmptyInFault
                                   : Outcome::OtherInFault;
    } else {
      r.outcome = reply ? Outcome::Wrong : Outcome::NoReply;
    }
    Observe(r, reply);
  }

  // A status request sent while no drawer was plugged in has no expected
  // state: any state is a right answer for the watch.
  void Observe(const Request& r, const std::optional<std::string>& reply) {
    const bool right =
        reply && (r.expected ? *reply == *r.expected
                             : r.kind == "status" && (*reply == "open" || *reply == "closed"));
    std::lock_guard lock(watch_mu_);
    const auto found = watches_.find(r.queue);
    if (found == watches_.end() || found->second.back) return;
    Watch& w = found->second;
    if (!right) {
      ++w.failed;
    } else if (r.sent >= w.from) {
      w.back = Clock::now();
    }
  }

  const Broker& broker_;
  const std::string id_;
  DrawerSlot& drawer_;
  const Disturbances& disturbances_;
  std::unique_ptr<AmqpClient> client_;
  std::atomic<int> client_port_{0};
  std::vector<Request> requests_;
  std::map<std::string, std::size_t> by_correlation_;
  int next_job_ = 1;
  int reconnects_ = 0;
  int strays_ = 0;
  std::mutex watch_mu_;
  std::map<std::string, Watch> watches_;
};

struct Sample {
  double at = 0;   // seconds since the soak began
  int series = 0;  // which process life: 1, 2, ...
  double age = 0;  // seconds since that process started
  pid_t pid = 0;
  int threads = -1, fds = -1;
  long rss = -1, dirty = -1;
  std::array<int, 3> consumers{-1, -1, -1};  // of the box's, the drawer's, the printer's queue
  int connections = -1, channels = -1;       // the daemon's connections to the broker
  // No fault was in effect or settling while the /proc readings, and while
  // the broker's, were taken: a broker drop closes a socket and ends
  // consumers for a while, an unplugged device has no handle, a restart
  // starts from nothing.
  bool proc_quiet = false, broker_quiet = false;
};

// One life of the daemon process.
struct Life {
  std::unique_ptr<testing_support::Daemon> daemon;
  Clock::time_point started;
  std::optional<int> status;  // its exit status once it ended
  double ended_at = 0;
  bool served = false;
};

struct Options {
  int minutes = 10;
  std::chrono::milliseconds away = kUnpluggedFor;
  long usb_poll_ms = kUsbPollMs;
};

// A place in the daemon's log: the life and the length of its output then.
struct LogMark {
  std::size_t life = 0;
  std::size_t offset = 0;
};

// One replug and what it cost.
struct Replug {
  bool printer = false;
  double at = 0;  // seconds since the soak began, at the unplug
  std::size_t span = 0;
  LogMark log_from, log_to;
  bool open = true;               // the device is not back yet
  std::optional<double> without;  // seconds from the unplug to the first right answer
  int failed = 0;
  int no_device = 0, not_found = 0, other_logged = 0;  // the daemon's log lines
  bool other_fault = false;  // another fault was in effect or settling meanwhile
};

class Soak {
 public:
  Soak(const Broker& broker, emu::Testbed& bed, const Options& options)
      : broker_(broker),
        bed_(bed),
        length_(options.minutes),
        away_(options.away),
        usb_poll_ms_(options.usb_poll_ms),
        id_(fmt::format("soak{}", ::getpid())) {}

  void Run() {
    SetUp();
    g_begin = Clock::now();
    start_span_ = disturbances_.Begin("start");
    StartDaemon();
    while (!lives_.back().served) {
      const Life& life = lives_.back();
      if (auto status = life.daemon->WaitExit(0ms)) {
        Die(fmt::format("the daemon ended with status {} before it served its queues:\n{}", *status,
                        life.daemon->Output()));
      }
      if (Clock::now() - life.started > kServeWithin) {
        Die("the daemon did not serve its three queues:\n" + life.daemon->Output());
      }
      WatchStart();
      std::this_thread::sleep_for(kTick);
    }
    const auto begin = Clock::now(), end = begin + length_;
    load_thread_ = std::jthread([this](std::stop_token stop) { load_.Run(stop); });
    broker_thread_ =
        std::jthread([this, begin](std::stop_token stop) { WatchBroker(begin, stop); });
    next_replug_ = begin + kReplugEvery;
    next_outage_ = begin + kFirstOutage;
    while (Clock::now() < end) {
      Step();
      std::this_thread::sleep_for(kTick);
    }
    load_thread_.request_stop();
    broker_thread_.request_stop();
    load_thread_.join();
    broker_thread_.join();
    CheckReplugs(/*end=*/true);

    // The last sample of the run, once the daemon has settled from the last
    // fault (bounded: the longest settle time and a start).
    if (plug_due_) PlugAgain();
    const auto quiet_by = Clock::now() + kDropSettle + kServeWithin;
    while (Clock::now() < quiet_by && (outage_ || !Alive() || !lives_.back().served ||
                                       disturbances_.Met(Clock::now(), Clock::now()))) {
      Step(/*faults=*/false);
      std::this_thread::sleep_for(kTick);
    }
    TakeSample();
    StopDaemon();
    CleanUp();
  }

  // Prints what the soak saw; returns whether the daemon held.
  bool Report() const;

 private:
  void SetUp() {
    printers_.push_back(&bed_.Plug(emu::ReceiptPrinter()));
    drawers_.push_back(&bed_.Plug(emu::CashDrawer()));
    drawer_.Set(drawers_.back());

    if (auto st = backend_.Start(); !st) Die(st.error().text());
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
    backend_.SetScript(
        [](const testing_support::RecordedRequest&) { return Answer::Json(200, "{}"); });

    dir_.Write(".env", "KAVLO_CORE_API_URL=" + backend_.BaseUrl() + "\n");
    dir_.Write("kavlo.conf", "KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=" +
                                 id_ + "\nKAVLO_CONNECTION_STRING=" + broker_.amqp_url() +
                                 "\nKAVLO_PERIPHERALS=04b802021a867584\nKAVLO_TOKEN=tok-1\n");
    dir_.Write("allowed_peripherals.yaml",
               "cashdrawers:\n  - {vidpid: \"1a86:7584\", name: Drawer, supported: yes}\n"
               "receiptPrinters:\n  - {vidpid: \"04b8:0202\", name: Printer, supported: yes}\n");
  }

  std::array<std::string, 3> Queues() const {
    return {id_ + "-kavlo", id_ + "-1a86-7584", id_ + "-04b8-0202"};
  }

  bool Alive() const { return !lives_.empty() && !lives_.back().status; }

  // Tells the broker thread which process to sample: pid 0 while none runs.
  void Publish() {
    std::lock_guard lock(current_mu_);
    current_ = Current{};
    if (!Alive()) return;
    current_.pid = lives_.back().daemon->pid();
    current_.life = static_cast<int>(lives_.size());
    current_.started = lives_.back().started;
  }

  void StartDaemon() {
    auto env = bed_.ChildEnvironment();
    env["KAVLO_CHECK_INTERVAL_MS"] = kCheckIntervalMs;
    env["KAVLO_USB_POLL_MS"] = std::to_string(usb_poll_ms_);
    env["KAVLO_RETRY_DELAY_MS"] = kRetryDelayMs;
    Life life;
    life.started = Clock::now();
    life.daemon = std::make_unique<testing_support::Daemon>(
        testing_support::DaemonOptions{.args = {}, .env = env, .workdir = dir_.path()});
    lives_.push_back(std::move(life));
    Publish();
    Event(fmt::format("daemon started (pid {}, life {})", lives_.back().daemon->pid(),
                      lives_.size()));
  }

  // While a started daemon has not opened its queues yet: has it now?
  void WatchStart() {
    Life& life = lives_.back();
    if (life.served || life.status) return;
    const std::string output = life.daemon->Output();
    bool all = true;
    for (const auto& q : Queues())
      all = all && output.find("Open queue: " + q + "\n") != std::string::npos;
    if (all) {
      life.served = true;
      disturbances_.End(start_span_, kStartSettle);
      Event(fmt::format("the daemon serves its three queues, {:.1f} s after its start",
                        std::chrono::duration<double>(Clock::now() - life.started).count()));
    } else if (Clock::now() - life.started > kServeWithin) {
      life.served = true;  // given up on: judged below
      disturbances_.End(start_span_, kStartSettle);
      Fail(
          fmt::format("the daemon (life {}) did not open its three queues within {} s of its start",
                      lives_.size(), std::chrono::seconds(kServeWithin).count()));
    }
  }

  // One step of the main loop: the daemon's exits and restarts, the back
  // end's outages, the replugs (with `faults` false, no new fault starts).
  void Step(bool faults = true) {
    const auto now = Clock::now();
    WatchExit();
    WatchStart();
    if (outage_ && now - outage_since_ >= kOutageAtLeast &&
        (!Alive() || now - outage_since_ >= kOutageAtMost)) {
      EndOutage();
    }
    if (!Alive() && !outage_ && now >= restart_due_) {
      ++restarts_;
      StartDaemon();
    }
    if (plug_due_ && now >= *plug_due_) PlugAgain();
    CheckReplugs(/*end=*/false);
    if (!faults) return;
    if (now >= next_replug_) {
      next_replug_ += kReplugEvery;
      if (!plug_due_) Unplug();
    }
    if (now >= next_outage_) {
      next_outage_ += kOutageEvery;
      if (!outage_ && Alive()) StartOutage();
    }
  }

  // The broker thread: samples and connection drops. Each rabbitmqctl call
  // takes seconds (more on a loaded machine), so they run here, beside the
  // main loop, which keeps the devices' and the back end's times.
  void WatchBroker(Clock::time_point begin, const std::stop_token& stop) {
    auto next_sample = begin, next_drop = begin + kFirstDrop;
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      if (now >= next_sample) {
        while (next_sample <= now) next_sample += kSampleEvery;
        TakeSample();
      }
      if (now >= next_drop) {
        while (next_drop <= now) next_drop += kDropEvery;
        DropBrokerConnections();
      }
      std::this_thread::sleep_for(kTick);
    }
  }

  void Unplug() {
    const bool printer = replugs_ % 2 == 0;
    ++replugs_;
    // The device's last replug ends here if it has not yet.
    CloseReplug(printer, /*end=*/true);
    replug_span_ = disturbances_.Begin(printer ? "printer replug" : "drawer replug");
    if (printer) {
      bed_.Unplug(*printers_.back());
    } else {
      drawer_.Set(nullptr);
      bed_.Unplug(*drawers_.back());
    }
    load_.StartWatch(DeviceQueue(printer));
    Replug r;
    r.printer = printer;
    r.at = Now();
    r.span = replug_span_;
    r.log_from = MarkLog();
    replug_figures_.push_back(r);
    replugging_printer_ = printer;
    plug_due_ = Clock::now() + away_;
    Event(printer ? "printer unplugged" : "drawer unplugged");
  }

  std::string DeviceQueue(bool printer) const { return Queues()[printer ? 2 : 1]; }

  LogMark MarkLog() const {
    if (lives_.empty()) return {};
    return {lives_.size() - 1, lives_.back().daemon->Stderr().size()};
  }

  // Ends the replugs whose device is back, or, with `end`, every one.
  void CheckReplugs(bool end) {
    for (bool printer : {false, true}) CloseReplug(printer, end);
  }

  void CloseReplug(bool printer, bool end) {
    Replug* r = nullptr;
    for (auto& each : replug_figures_) {
      if (each.open && each.printer == printer) r = &each;
    }
    if (r == nullptr) return;
    const auto watch = load_.TakeWatch(DeviceQueue(printer), end);
    if (!watch) return;
    r->open = false;
    r->failed = watch->failed;
    r->log_to = MarkLog();
    CountLogged(*r);
    const auto to = watch->back.value_or(Clock::now());
    r->other_fault = disturbances_.Met(watch->from, to, r->span);
    if (watch->back) r->without = std::chrono::duration<double>(to - watch->from).count();
    Event(fmt::format(
        "{} {} {:.1f} s after its unplug; {} request(s) on its queue failed meanwhile (the "
        "daemon's log: {} NO_DEVICE, {} not found, {} other){}",
        printer ? "printer" : "drawer", watch->back ? "answered right again" : "not back",
        std::chrono::duration<double>(to - watch->from).count(), r->failed, r->no_device,
        r->not_found, r->other_logged, r->other_fault ? "; another fault met it" : ""));
  }

  // The daemon's failure lines for the device's queue between the replug's
  // two marks, by cause.
  void CountLogged(Replug& r) const {
    const std::string failed = "Request on queue " + DeviceQueue(r.printer) + " failed: ";
    for (std::size_t life = r.log_from.life; life <= r.log_to.life && life < lives_.size();
         ++life) {
      const std::string log = lives_[life].daemon->Stderr();
      const std::size_t to =
          life == r.log_to.life ? std::min(r.log_to.offset, log.size()) : log.size();
      std::size_t at = life == r.log_from.life ? r.log_from.offset : 0;
      while ((at = log.find(failed, at)) != std::string::npos && at < to) {
        const std::size_t eol = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, eol - at);
        if (line.find("NO_DEVICE") != std::string_view::npos) {
          ++r.no_device;
        } else if (line.find("not found") != std::string_view::npos) {
          ++r.not_found;
        } else {
          ++r.other_logged;
        }
        at = eol;
      }
    }
  }

  void PlugAgain() {
    if (replugging_printer_) {
      printers_.push_back(&bed_.Plug(emu::ReceiptPrinter()));
    } else {
      drawers_.push_back(&bed_.Plug(emu::CashDrawer()));
      drawer_.Set(drawers_.back());
    }
    plug_due_.reset();
    disturbances_.End(replug_span_,
                      std::chrono::milliseconds(usb_poll_ms_) + kReplugSettleAfterPoll);
    Event(replugging_printer_ ? "printer plugged in again (a new device)"
                              : "drawer plugged in again (a new device)");
  }

  void DropBrokerConnections() {
    const std::size_t span = disturbances_.Begin("broker drop");
    const int keep = load_.ClientPort();
    auto dropped = keep == 0 ? common::Status(common::Fail("the client has no connection to keep"))
                             : broker_.CloseConnectionsExcept(keep, "soak: connection drop");
    disturbances_.End(span, kDropSettle);
    ++drops_;
    if (dropped) {
      Event("broker: closed the daemon's connection(s)");
    } else {
      ++failed_drops_;
      Event("broker: nothing dropped: " + dropped.error().text());
    }
  }

  void StartOutage() {
    outage_span_ = disturbances_.Begin("back-end outage");
    backend_.On("GET", "/health", Answer::Json(503, R"({"status":"DOWN"})"));
    outage_ = true;
    outage_since_ = Clock::now();
    ++outages_;
    Event("back end: /health answers 503");
  }

  void EndOutage() {
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
    outage_ = false;
    Event("back end: /health answers 200 again");
    if (Alive()) {
      Fail(fmt::format("the daemon did not end while the back end was down for {} s",
                       std::chrono::seconds(kOutageAtMost).count()));
      disturbances_.End(outage_span_, kDropSettle);
      return;
    }
    // The span lasts until the restarted daemon serves again.
    start_span_ = outage_span_;
    restart_due_ = std::max(restart_due_, Clock::now());
  }

  void WatchExit() {
    if (!Alive()) return;
    Life& life = lives_.back();
    const auto status = life.daemon->WaitExit(0ms);
    if (!status) return;
    life.status = status;
    life.ended_at = Now();
    Publish();
    restart_due_ = Clock::now() + kRestartDelay;
    Event(fmt::format("the daemon ended with status {} after {:.1f} s", *status,
                      std::chrono::duration<double>(Clock::now() - life.started).count()));
    if (outage_) {
      if (*status != 42) {
        Fail(fmt::format(
            "the daemon ended with status {} while the back end was down (42 expected)", *status));
      }
    } else {
      Fail(fmt::format("the daemon ended with status {} at {:.0f} s while the back end was up",
                       *status, life.ended_at));
      start_span_ = disturbances_.Begin("unexpected exit");
    }
  }

  // Samples the daemon's current process, if one runs; on the broker thread
  // during the run, on the main thread at its end.
  void TakeSample() {
    Current current;
    {
      std::lock_guard lock(current_mu_);
      current = current_;
    }
    if (current.pid == 0) return;
    const auto wait_until = Clock::now() + kQuietWait;
    while (Clock::now() < wait_until && disturbances_.Met(Clock::now(), Clock::now())) {
      std::this_thread::sleep_for(kTick);
    }
    Sample s;
    const auto from = Clock::now();
    s.at = Now();
    s.series = current.life;
    s.age = std::chrono::duration<double>(from - current.started).count();
    s.pid = current.pid;
    for (int i = 0; i < kSteadyReadings; ++i) {
      if (i > 0) std::this_thread::sleep_for(kSteadyGap);
      const int threads = bench::CountEntries(s.pid, "task"),
                fds = bench::CountEntries(s.pid, "fd");
      s.threads = i == 0 ? threads : std::min(s.threads, threads);
      s.fds = i == 0 ? fds : std::min(s.fds, fds);
    }
    const auto memory = bench::Memory(s.pid);
    if (memory.count("Rss")) s.rss = memory.at("Rss");
    if (memory.count("Private_Dirty")) s.dirty = memory.at("Private_Dirty");
    const std::set<int> ports = bench::LocalPortsTo(s.pid, broker_.amqp_port());
    const auto broker_from = Clock::now();
    s.proc_quiet = !disturbances_.Met(from, broker_from);

    if (auto queues = broker_.ListQueues(); queues) {
      const auto names = Queues();
      for (const auto& row : *queues) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (row.name == names[i]) s.consumers[i] = row.consumers;
        }
      }
    } else {
      Event("sample: the broker's queues could not be listed: " + queues.error().text());
    }
    if (auto out =
            broker_.Ctl({"list_connections", "-q", "--no-table-headers", "peer_port", "channels"});
        out) {
      s.connections = s.channels = 0;
      std::istringstream in(*out);
      int port = 0, channels = 0;
      while (in >> port >> channels) {
        if (ports.count(port) == 0) continue;
        ++s.connections;
        s.channels += channels;
      }
    } else {
      Event("sample: the broker's connections could not be listed: " + out.error().text());
    }
    s.broker_quiet = !disturbances_.Met(broker_from, Clock::now());
    samples_.push_back(s);
  }

  void StopDaemon() {
    if (!Alive()) return;
    Life& life = lives_.back();
    life.daemon->Signal(SIGINT);
    const auto status = life.daemon->WaitExit(kStopWithin);
    if (status != 0) {
      Fail(status ? fmt::format("the daemon ended with status {} on SIGINT (0 expected)", *status)
                  : fmt::format("the daemon did not end within {} s of SIGINT",
                                std::chrono::seconds(kStopWithin).count()));
    }
    life.status = status.value_or(-1);
    life.ended_at = Now();
    Publish();
  }

  // The box's queues go with the soak, so that the broker keeps nothing of it.
  void CleanUp() {
    auto client = AmqpClient::Connect(broker_.amqp_url());
    if (!client) return;
    for (const auto& q : Queues()) (void)(*client)->DeleteQueue(q);
  }

  void Fail(const std::string& why) {
    Event("FAULT: " + why);
    reasons_.push_back(why);
  }

  void PrintSamples() const;
  void PrintRequests() const;
  void PrintReplugs() const;
  void CheckPrintJobs(std::vector<std::string>& reasons) const;
  void CheckGrowth(std::vector<std::string>& reasons) const;

  const Broker& broker_;
  emu::Testbed& bed_;
  const std::chrono::minutes length_;
  const std::chrono::milliseconds away_;
  const long usb_poll_ms_;
  const std::string id_;
  testing_support::FakeBackend backend_;
  testing_support::TempDir dir_;

  // Every device object ever plugged in, the current one last: the printed
  // bytes of unplugged printers still count.
  std::vector<emu::EmulatedDevice*> printers_, drawers_;
  DrawerSlot drawer_;
  Disturbances disturbances_;
  Load load_{broker_, id_, drawer_, disturbances_};
  // The daemon's process now, for the broker thread.
  struct Current {
    pid_t pid = 0;
    int life = 0;
    Clock::time_point started;
  };
  std::mutex current_mu_;
  Current current_;

  std::vector<Life> lives_;
  std::vector<Replug> replug_figures_;
  std::vector<Sample> samples_;
  std::vector<std::string> reasons_;

  Clock::time_point next_replug_, next_outage_, restart_due_;
  std::optional<Clock::time_point> plug_due_;
  bool replugging_printer_ = false;
  std::size_t replug_span_ = 0, start_span_ = 0, outage_span_ = 0;
  bool outage_ = false;
  Clock::time_point outage_since_;
  int replugs_ = 0, outages_ = 0, restarts_ = 0;
  int drops_ = 0, failed_drops_ = 0;  // the broker thread's

  // Last, so that they have ended before anything they use goes.
  std::jthread load_thread_;
  std::jthread broker_thread_;
};

std::string Value(long v) {
  return v < 0 ? "-" : std::to_string(v);
}

void Soak::PrintSamples() const {
  std::printf(
      "\nSamples (every %lld s; life = daemon process, age = seconds since its start;\n"
      "threads and fds: the least of %d readings over a second;\n"
      "consumers of the box's / the drawer's / the printer's queue; the daemon's broker\n"
      "connections and their channels. * after the time: the /proc readings, after the\n"
      "consumers: the broker's, were taken while a fault was in effect or settling,\n"
      "and are not used to judge growth):\n",
      static_cast<long long>(std::chrono::seconds(kSampleEvery).count()), kSteadyReadings);
  std::printf("%7s  %4s %7s %7s %7s %4s %9s %9s %11s %5s %8s\n", "t s", "life", "pid", "age s",
              "threads", "fds", "Rss kB", "PrivD kB", "consumers", "conns", "channels");
  for (const auto& s : samples_) {
    const std::string consumers = fmt::format("{}/{}/{}", Value(s.consumers[0]),
                                              Value(s.consumers[1]), Value(s.consumers[2]));
    std::printf("%7.1f%c %4d %7d %7.1f %7s %4s %9s %9s %10s%c %5s %8s\n", s.at,
                s.proc_quiet ? ' ' : '*', s.series, static_cast<int>(s.pid), s.age,
                Value(s.threads).c_str(), Value(s.fds).c_str(), Value(s.rss).c_str(),
                Value(s.dirty).c_str(), consumers.c_str(), s.broker_quiet ? ' ' : '*',
                Value(s.connections).c_str(), Value(s.channels).c_str());
  }
}

void Soak::PrintRequests() const {
  std::printf(
      "\nRequests (* = the request met a fault: unplugged device, broker link or daemon\n"
      "being restored, or the seconds after; an empty or other reply, or none within\n"
      "%lld s, is then no failure. WRONG and NONE met no fault: failures. late = a\n"
      "reply came after the bound, of which correct):\n",
      static_cast<long long>(std::chrono::seconds(kReplyBound).count()));
  std::printf("%-8s %7s", "request", "sent");
  for (const char* name : kOutcomeNames) std::printf(" %8s", name);
  std::printf(" %6s %8s %9s\n", "late", "correct", "repeated");
  std::map<std::string, std::array<int, kOutcomes>> counts;
  std::map<std::string, std::array<int, 4>> more;  // sent, late, late correct, second replies
  for (const auto& r : load_.requests()) {
    ++counts[r.kind][static_cast<std::size_t>(r.outcome)];
    auto& m = more[r.kind];
    ++m[0];
    if (r.late) {
      ++m[1];
      if (r.expected && *r.late == *r.expected) ++m[2];
    }
    if (r.replies > 1) ++m[3];
  }
  for (const char* kind : {"version", "status", "open", "print"}) {
    std::printf("%-8s %7d", kind, more[kind][0]);
    for (int n : counts[kind]) std::printf(" %8d", n);
    std::printf(" %6d %8d %9d\n", more[kind][1], more[kind][2], more[kind][3]);
  }
  std::printf("replies to no request of this client: %d; client reconnections: %d\n",
              load_.strays(), load_.reconnects());
  int shown = 0;
  for (const auto& r : load_.requests()) {
    if (r.outcome != Outcome::Wrong && r.outcome != Outcome::NoReply) continue;
    if (shown++ == 0) std::printf("First failed requests:\n");
    if (shown > 8) break;
    std::printf("  at %7.1f s, %s on %s: expected \"%s\", %s\n", Since(r.sent), r.kind.c_str(),
                r.queue.c_str(), r.expected.value_or("?").c_str(),
                r.outcome == Outcome::NoReply ? "no reply within the bound"
                                              : ("got \"" + r.got + "\"").c_str());
  }
}

void Soak::PrintReplugs() const {
  std::printf(
      "\nReplugs (each device away %.1f s; the daemon polls the bus every %ld ms). Without\n"
      "= seconds from the unplug until a request on the device's queue sent after it was\n"
      "answered right; failed = requests on that queue answered wrong or empty, or not\n"
      "within %lld s, meanwhile; then the daemon's log lines of failed requests on it by\n"
      "cause. * = another fault was in effect or settling meanwhile:\n",
      std::chrono::duration<double>(away_).count(), usb_poll_ms_,
      static_cast<long long>(std::chrono::seconds(kReplyBound).count()));
  std::printf("%7s  %-7s %9s %7s %9s %9s %6s\n", "t s", "device", "without s", "failed",
              "NO_DEVICE", "not found", "other");
  for (const auto& r : replug_figures_) {
    std::printf("%7.1f%c %-7s %9s %7d %9d %9d %6d\n", r.at, r.other_fault ? '*' : ' ',
                r.printer ? "printer" : "drawer",
                r.without ? fmt::format("{:.1f}", *r.without).c_str() : "not back", r.failed,
                r.no_device, r.not_found, r.other_logged);
  }
  auto summary = [&](bool printer, bool all) {
    std::vector<double> without;
    int replugs = 0;
    double failed = 0, no_device = 0, not_found = 0, other = 0;
    for (const auto& r : replug_figures_) {
      if (r.printer != printer || (!all && r.other_fault)) continue;
      ++replugs;
      if (r.without) without.push_back(*r.without);
      failed += r.failed;
      no_device += r.no_device;
      not_found += r.not_found;
      other += r.other_logged;
    }
    std::sort(without.begin(), without.end());
    const std::size_t n = without.size();
    const double median = n == 0 ? 0 : (without[(n - 1) / 2] + without[n / 2]) / 2;
    const double per = replugs == 0 ? 1 : replugs;
    std::printf(
        "  %-7s %3d replugs, %3zu back: without the device median %.1f s, max %.1f s; failed "
        "requests %.1f per replug (log: %.1f NO_DEVICE, %.1f not found, %.1f other)\n",
        printer ? "printer" : "drawer", replugs, n, median, n == 0 ? 0 : without.back(),
        failed / per, no_device / per, not_found / per, other / per);
  };
  std::printf("Replugs that met no other fault:\n");
  summary(false, false);
  summary(true, false);
  std::printf("Every replug:\n");
  summary(false, true);
  summary(true, true);
}

void Soak::CheckPrintJobs(std::vector<std::string>& reasons) const {
  // How often each job's marker came out, over every printer plugged in.
  std::map<int, int> printed;
  const std::string prefix = "[soak job ";
  for (const auto* printer : printers_) {
    const std::string bytes = printer->Written();
    for (auto at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
      ++printed[std::atoi(bytes.c_str() + at + prefix.size())];
    }
  }
  int ok = 0, ok_once = 0, ok_lost = 0, twice = 0, other_once = 0, other_none = 0;
  std::vector<std::string> examples;
  for (const auto& r : load_.requests()) {
    if (r.job < 0) continue;
    const int times = printed.count(r.job) ? printed.at(r.job) : 0;
    const bool answered_ok = r.outcome == Outcome::Ok || r.late == "OK";
    if (times > 1) {
      ++twice;
      if (examples.size() < 5) {
        examples.push_back(fmt::format("job {} printed {} times", r.job, times));
      }
    }
    if (answered_ok) {
      ++ok;
      if (times == 1) ++ok_once;
      if (times == 0) {
        ++ok_lost;
        if (examples.size() < 5)
          examples.push_back(fmt::format("job {} answered OK, not printed", r.job));
      }
    } else {
      if (times == 0) ++other_none;
      if (times == 1) ++other_once;
    }
  }
  std::printf(
      "\nPrint jobs: %d answered \"OK\", %d of them printed exactly once, %d not printed;\n"
      "printed more than once: %d; not answered \"OK\": %d printed once, %d not printed\n"
      "(%zu printer device(s) plugged in over the run)\n",
      ok, ok_once, ok_lost, twice, other_once, other_none, printers_.size());
  for (const auto& e : examples) std::printf("  %s\n", e.c_str());
  if (twice > 0) reasons.push_back(fmt::format("{} print job(s) printed more than once", twice));
  if (ok_lost > 0) {
    reasons.push_back(fmt::format("{} print job(s) answered \"OK\" but never printed", ok_lost));
  }
}

// The first sample after a life's first minute and its last sample, of
// those whose readings of one kind (/proc's or the broker's) were quiet;
// nothing when there are not two.
std::optional<std::pair<const Sample*, const Sample*>> Span(const std::vector<Sample>& samples,
                                                            int life, bool Sample::*quiet) {
  const Sample* first = nullptr;
  const Sample* last = nullptr;
  for (const auto& s : samples) {
    if (s.series != life || !(s.*quiet)) continue;
    if (!first && s.age >= std::chrono::duration<double>(kFirstMinute).count()) first = &s;
    if (first) last = &s;
  }
  if (!first || first == last) return std::nullopt;
  return std::make_pair(first, last);
}

void Soak::CheckGrowth(std::vector<std::string>& reasons) const {
  std::printf(
      "\nGrowth within each life, from its first quiet sample after its first minute to\n"
      "its last quiet sample (a restart starts a new process: lives are not compared\n"
      "with each other):\n");
  const char* queues[] = {"box queue", "drawer queue", "printer queue"};
  int judged = 0;
  for (int life = 1; life <= static_cast<int>(lives_.size()); ++life) {
    auto grew = [&](const char* what, long from, long to, const Sample* a, const Sample* b) {
      if (from >= 0 && to > from) {
        reasons.push_back(
            fmt::format("life {}: {} grew from {} to {} between {:.0f} s and {:.0f} s "
                        "of its age",
                        life, what, from, to, a->age, b->age));
      }
    };
    if (const auto proc = Span(samples_, life, &Sample::proc_quiet)) {
      const auto [a, b] = *proc;
      ++judged;
      std::printf(
          "  life %d, /proc from %.0f s to %.0f s of its age: threads %d -> %d, fds %d -> "
          "%d, Private_Dirty %ld -> %ld kB\n",
          life, a->age, b->age, a->threads, b->threads, a->fds, b->fds, a->dirty, b->dirty);
      grew("threads", a->threads, b->threads, a, b);
      grew("open descriptors", a->fds, b->fds, a, b);
      if (a->dirty >= 0 && b->dirty - a->dirty > kDirtyGrowthLimitKb) {
        reasons.push_back(fmt::format(
            "life {}: Private_Dirty grew by {} kB (from {} to {} kB between {:.0f} s and {:.0f} s "
            "of its age), over the {} kB allowed",
            life, b->dirty - a->dirty, a->dirty, b->dirty, a->age, b->age, kDirtyGrowthLimitKb));
      }
    } else {
      std::printf(
          "  life %d, /proc: too short to judge (no two quiet samples after its first "
          "minute)\n",
          life);
    }
    if (const auto broker = Span(samples_, life, &Sample::broker_quiet)) {
      const auto [a, b] = *broker;
      std::printf(
          "  life %d, broker from %.0f s to %.0f s of its age: consumers %d/%d/%d -> "
          "%d/%d/%d\n",
          life, a->age, b->age, a->consumers[0], a->consumers[1], a->consumers[2], b->consumers[0],
          b->consumers[1], b->consumers[2]);
      for (std::size_t q = 0; q < 3; ++q) {
        grew(fmt::format("consumers of the {}", queues[q]).c_str(), a->consumers[q],
             b->consumers[q], a, b);
      }
    } else {
      std::printf(
          "  life %d, broker: too short to judge (no two quiet samples after its first "
          "minute)\n",
          life);
    }
  }
  if (judged == 0) {
    reasons.push_back(
        "growth could not be judged: no life of the daemon had two quiet samples after its first "
        "minute (a longer soak is needed)");
  }
}

bool Soak::Report() const {
  std::vector<std::string> reasons = reasons_;
  PrintSamples();

  std::printf(
      "\nFaults: %d replugs (printer and drawer in turn), %d broker drops (%d found\n"
      "nothing to drop), %d back-end outages, %d restarts of the daemon. Lives:\n",
      replugs_, drops_, failed_drops_, outages_, restarts_);
  for (std::size_t l = 0; l < lives_.size(); ++l) {
    const Life& life = lives_[l];
    std::printf(
        "  life %zu: pid %d, from %.1f s to %.1f s, %s\n", l + 1,
        static_cast<int>(life.daemon->pid()), Since(life.started), life.ended_at,
        life.status ? fmt::format("ended with status {}", *life.status).c_str() : "running");
  }

  PrintRequests();
  PrintReplugs();
  int failed = 0;
  for (const auto& r : load_.requests()) {
    failed += r.outcome == Outcome::Wrong || r.outcome == Outcome::NoReply;
  }
  if (failed > 0) {
    reasons.push_back(fmt::format(
        "{} request(s) sent while nothing was disturbed got a wrong reply or none within {} s",
        failed, std::chrono::seconds(kReplyBound).count()));
  }
  CheckPrintJobs(reasons);
  CheckGrowth(reasons);

  std::printf("\nVerdict: %s\n", reasons.empty() ? "HELD" : "DID NOT HOLD");
  for (const auto& r : reasons) std::printf("  - %s\n", r.c_str());
  return reasons.empty();
}

}  // namespace

int main(int argc, char** argv) {
  emu::EnsurePreloaded(argc, argv);
  Options options;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--replug-away-ms" && i + 1 < argc) {
      options.away = std::chrono::milliseconds(std::atol(argv[++i]));
      // Back before the next replug, 20 s on.
      usage = usage || options.away < 1ms || options.away >= kReplugEvery;
    } else if (arg == "--usb-poll-ms" && i + 1 < argc) {
      options.usb_poll_ms = std::atol(argv[++i]);
      usage = usage || options.usb_poll_ms < 1;
    } else if (i == 1 && !arg.starts_with("-")) {
      options.minutes = std::atoi(arg.c_str());
    } else {
      usage = true;
    }
  }
  if (usage || options.minutes < 1 || options.minutes > kMaxMinutes) {
    Die(fmt::format(
        "usage: soak [minutes] [--replug-away-ms N] [--usb-poll-ms N]; minutes 1 to {} "
        "(default 10), a device away 1 to {} ms (default {}), the daemon's bus poll (default {})",
        kMaxMinutes, std::chrono::milliseconds(kReplugEvery).count() - 1,
        std::chrono::milliseconds(kUnpluggedFor).count(), kUsbPollMs));
  }
  const int minutes = options.minutes;
  auto broker = Broker::FromEnv();
  if (!broker) Die(broker.error().text());
  // Declared first, so that it goes last: every daemon has ended before.
  emu::Testbed bed;
  bool held = false;
  {
    Soak soak(*broker, bed, options);
    std::printf(
        "soak: %d minute(s) of the built daemon %s; a device away %lld ms per replug, a bus "
        "poll every %ld ms\n",
        minutes, testing_support::DaemonBinary().c_str(),
        static_cast<long long>(options.away.count()), options.usb_poll_ms);
    soak.Run();
    held = soak.Report();
  }
  return held ? 0 : 1;
}
