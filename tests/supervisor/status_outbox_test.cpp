// The status outbox: the latest status of a peripheral wins, what the back
// end did not take is kept for the next pass unless it was refused for good,
// a status that came while an older one was being sent is not forgotten with
// it, a run of failures is said once, and whoever keeps a status never waits
// for the back end.
#include "supervisor/status_outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using peripheral::StatusUpdate;
using peripheral::StatusUpdateOutcome;
using Kind = StatusUpdateOutcome::Kind;
using testing_support::LogCapture;

StatusUpdate Update(const std::string& product, const std::string& status) {
  StatusUpdate u;
  u.KavloUid = "k7";
  u.VendorId = "04b8";
  u.ProductId = product;
  u.PeripheralUid = "k7-04b8-" + product;
  u.Type = "RECEIPT_PRINTER";
  u.Status = status;
  return u;
}

const StatusUpdateOutcome kTaken{Kind::Taken, 200, ""};
const StatusUpdateOutcome kBusy{Kind::Retry, 503, "the back end answered status 503"};
const StatusUpdateOutcome kNotFound{Kind::Refused, 404, "the back end answered status 404"};
StatusUpdateOutcome NoAnswer(const std::string& why) {
  return {Kind::Retry, 0, why};
}

// A back end that records what it was sent and answers `answer`, and the
// outbox's view of which peripherals it knows (`due`).
struct Backend {
  StatusUpdateOutcome answer = kTaken;
  std::vector<StatusUpdate> sent;
  std::function<bool(const StatusUpdate&)> due = [](const StatusUpdate&) { return true; };

  supervisor::StatusOutbox::Sender Sender() {
    return [this](const StatusUpdate& u, const common::Context&) {
      sent.push_back(u);
      return answer;
    };
  }
  supervisor::StatusOutbox::Due Due() {
    return [this](const StatusUpdate& u) { return due(u); };
  }
};

// The messages logged, without the time prefix and the newline.
std::vector<std::string> Lines() {
  constexpr std::size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::vector<std::string> lines;
  for (const std::string& e : LogCapture::Entries()) {
    lines.push_back(e.substr(kPrefix, e.size() - kPrefix - 1));
  }
  return lines;
}

TEST(StatusOutbox, ALaterStatusReplacesOneNotSentAndTheOldestGoesFirst) {
  Backend backend;
  supervisor::StatusOutbox outbox(backend.Sender(), backend.Due());
  outbox.Keep(Update("0202", "AVAILABLE"));
  outbox.Keep(Update("0e03", "AVAILABLE"));
  outbox.Keep(Update("0202", "UNAVAILABLE"));  // seen last: now after 0e03
  outbox.Keep(Update("0e03", "AVAILABLE"));    // the same again keeps its place
  EXPECT_EQ(outbox.Kept(),
            (std::vector{Update("0e03", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));

  outbox.SendDue();
  EXPECT_EQ(backend.sent,
            (std::vector{Update("0e03", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));
  EXPECT_TRUE(outbox.Kept().empty());
}

TEST(StatusOutbox, WhatTheBackEndDidNotTakeOrDoesNotKnowYetIsKeptUntilTheNextRetry) {
  Backend backend;
  backend.answer = kBusy;
  // 0e03 is not registered yet.
  backend.due = [](const StatusUpdate& u) { return u.ProductId == "0202"; };
  supervisor::StatusOutbox outbox(backend.Sender(), backend.Due());
  outbox.Keep(Update("0202", "UNAVAILABLE"));
  outbox.Keep(Update("0e03", "AVAILABLE"));
  outbox.SendDue();
  EXPECT_EQ(backend.sent, std::vector{Update("0202", "UNAVAILABLE")});
  outbox.SendDue();  // what failed waits for the next pass
  EXPECT_EQ(backend.sent.size(), 1u);
  EXPECT_EQ(outbox.Kept().size(), 2u);

  backend.answer = kTaken;
  backend.due = [](const StatusUpdate&) { return true; };
  outbox.Retry();
  outbox.SendDue();
  EXPECT_EQ(backend.sent, (std::vector{Update("0202", "UNAVAILABLE"), Update("0202", "UNAVAILABLE"),
                                       Update("0e03", "AVAILABLE")}));
  EXPECT_TRUE(outbox.Kept().empty());
}

// What comes while the sender is busy with a peripheral: during its send,
// or between the look at whether it is due and the send. A status equal to
// what the back end has, kept in that window, voids the older one: before,
// the older copy was sent and taken for the back end's state.
TEST(StatusOutbox, AStatusThatComesWhileTheSenderIsBusyIsNeitherLostNorOvertaken) {
  enum class When { Sending, BeforeSending };
  struct Case {
    const char* name;
    When when;
    StatusUpdateOutcome answer;
    std::string meanwhile;  // the status kept while "AVAILABLE" is on its way
    std::vector<StatusUpdate> kept;
    std::vector<StatusUpdate> sent;
  };
  const auto available = Update("0202", "AVAILABLE");
  const auto unavailable = Update("0202", "UNAVAILABLE");
  const Case cases[] = {
      {"taken, then gone", When::Sending, kTaken, "UNAVAILABLE", {unavailable}, {available}},
      {"taken, then the same again", When::Sending, kTaken, "AVAILABLE", {}, {available}},
      {"refused, then gone", When::Sending, kNotFound, "UNAVAILABLE", {unavailable}, {available}},
      // It would be refused again.
      {"refused, then the same again", When::Sending, kNotFound, "AVAILABLE", {}, {available}},
      {"gone again before the send", When::BeforeSending, kTaken, "UNAVAILABLE", {}, {}},
  };
  LogCapture log;  // keeps the refusals' lines out of the test's output
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> busy, release;
    auto released = release.get_future();
    const auto hold = [&] {
      busy.set_value();
      released.wait();
    };
    std::vector<StatusUpdate> sent;
    int sends = 0, looks = 0;
    supervisor::StatusOutbox outbox(
        [&](const StatusUpdate& u, const common::Context&) {
          sent.push_back(u);
          // The back end has UNAVAILABLE; the first AVAILABLE is the case's.
          if (sends++ == 0) return kTaken;
          if (c.when == When::Sending) hold();
          return c.answer;
        },
        [&](const StatusUpdate&) {
          if (looks++ == 1 && c.when == When::BeforeSending) hold();
          return true;
        });
    outbox.Keep(unavailable, 1);
    outbox.SendDue();
    outbox.Keep(available, 2);
    auto round = std::async(std::launch::async, [&] { outbox.SendDue(); });
    busy.get_future().wait();
    outbox.Keep(Update("0202", c.meanwhile), 3);
    release.set_value();
    round.get();
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(outbox.Kept(), c.kept);
  }
}

// Statuses carry what they were read at: one read before a status already
// given is overtaken and never sent, and one the back end has is not said
// again.
TEST(StatusOutbox, TheLatestStateWinsAndWhatTheBackEndHasIsNotToldAgain) {
  Backend backend;
  supervisor::StatusOutbox outbox(backend.Sender(), backend.Due());
  outbox.Keep(Update("0202", "UNAVAILABLE"), 6);  // the unplug, seen at 6
  outbox.Keep(Update("0202", "AVAILABLE"), 5);    // a pass read it at 5
  EXPECT_EQ(outbox.Kept(), std::vector{Update("0202", "UNAVAILABLE")});
  outbox.SendDue();
  EXPECT_EQ(backend.sent, std::vector{Update("0202", "UNAVAILABLE")});

  // The back end has UNAVAILABLE: told again, it is nothing; an AVAILABLE
  // kept and then overtaken by UNAVAILABLE again is nothing either.
  outbox.Keep(Update("0202", "UNAVAILABLE"), 7);
  EXPECT_TRUE(outbox.Kept().empty());
  outbox.Keep(Update("0202", "AVAILABLE"), 8);
  outbox.Keep(Update("0202", "UNAVAILABLE"), 9);
  EXPECT_TRUE(outbox.Kept().empty());
  outbox.SendDue();
  EXPECT_EQ(backend.sent.size(), 1u);

  // A newer state is told.
  outbox.Keep(Update("0202", "AVAILABLE"), 10);
  outbox.SendDue();
  EXPECT_EQ(backend.sent.back(), Update("0202", "AVAILABLE"));
}

TEST(StatusOutbox, ARunOfFailuresIsSaidOnceAndItsEndOnce) {
  LogCapture log;
  Backend backend;
  backend.answer = kBusy;
  supervisor::StatusOutbox outbox(backend.Sender(), backend.Due());
  const auto pass = [&] {
    outbox.Retry();
    outbox.SendDue();
  };
  outbox.Keep(Update("0202", "UNAVAILABLE"));
  outbox.SendDue();
  pass();  // the same answer on the next passes: nothing new
  pass();
  // No answer at all is another failure, said once although the texts of
  // network errors differ from pass to pass.
  backend.answer = NoAnswer("Failed to connect to core port 443 after 3 ms: Connection refused");
  pass();
  backend.answer = NoAnswer("Failed to connect to core port 443 after 7 ms: Connection refused");
  pass();
  backend.answer = kTaken;
  pass();
  pass();  // nothing left to send

  EXPECT_EQ(backend.sent.size(), 6u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[api][remove] failed to update peripheral 04b8:0202: the back end "
                         "answered status 503",
                         "[api][remove] failed to update peripheral 04b8:0202: Failed to connect "
                         "to core port 443 after 3 ms: Connection refused",
                         "[api][remove] peripheral 04b8:0202 updated after 5 failed attempts",
                     }));

  // Taken at once: nothing to say.
  outbox.Keep(Update("0202", "AVAILABLE"));
  outbox.SendDue();
  EXPECT_EQ(Lines().size(), 3u);
}

TEST(StatusOutbox, AFinalRefusalIsSaidOnceAndOnlyANewerStatusIsSent) {
  LogCapture log;
  Backend backend;
  backend.answer = kNotFound;
  supervisor::StatusOutbox outbox(backend.Sender(), backend.Due());
  outbox.Keep(Update("0202", "AVAILABLE"));
  outbox.SendDue();
  EXPECT_TRUE(outbox.Kept().empty());
  // Told again by later passes: the back end would refuse it again.
  for (int pass = 0; pass < 2; ++pass) {
    outbox.Keep(Update("0202", "AVAILABLE"));
    outbox.Retry();
    outbox.SendDue();
  }
  EXPECT_EQ(backend.sent.size(), 1u) << "a refused update was sent again";

  // The device goes: the back end learns of it as usual.
  backend.answer = kTaken;
  outbox.Keep(Update("0202", "UNAVAILABLE"));
  outbox.SendDue();
  EXPECT_EQ(backend.sent,
            (std::vector{Update("0202", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));
  EXPECT_TRUE(outbox.Kept().empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[api][add] failed to update peripheral 04b8:0202: the back end "
                         "answered status 404; not sent again",
                         "[api][remove] peripheral 04b8:0202 updated after 1 failed attempt",
                     }));
}

// The sender on its own thread: a back end that does not answer holds up
// nobody who keeps a status, the latest status is the one sent next, and
// the stop cuts off the update on its way without a line.
TEST(StatusOutbox, TheSenderAloneWaitsForTheBackEnd) {
  LogCapture log;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<StatusUpdate> sent;
  bool hang = true;
  supervisor::StatusOutbox outbox(
      [&](const StatusUpdate& u, const common::Context& stop) {
        std::unique_lock lock(mu);
        sent.push_back(u);
        changed.notify_all();
        if (hang) {
          lock.unlock();
          stop.Wait();  // an answer that never comes, until the stop
          return NoAnswer("context canceled");
        }
        return kTaken;
      },
      [](const StatusUpdate&) { return true; });
  const auto stop = common::Context::Background();
  std::thread sender([&] { outbox.Run(stop); });
  const auto sends = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return sent.size() >= n; });
  };

  outbox.Keep(Update("0202", "UNAVAILABLE"), 1);
  ASSERT_TRUE(sends(1));
  // Kept at once while the back end hangs.
  const auto start = std::chrono::steady_clock::now();
  outbox.Keep(Update("0202", "AVAILABLE"), 2);
  outbox.Keep(Update("0e03", "AVAILABLE"), 2);
  outbox.Retry();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  stop.Cancel();
  sender.join();
  EXPECT_EQ(sent, std::vector{Update("0202", "UNAVAILABLE")});
  EXPECT_EQ(outbox.Kept(), (std::vector{Update("0202", "AVAILABLE"), Update("0e03", "AVAILABLE")}));
  EXPECT_TRUE(Lines().empty()) << "the cut-off update was said";
}

}  // namespace
