// The status outbox: the latest status of a peripheral wins, what the back
// end did not take is kept for the next pass unless it was refused for good,
// a status that came while an older one was being sent is not forgotten with
// it, and a run of failures is said once.
#include "supervisor/status_outbox.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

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

// A back end that records what it was sent and answers `answer`.
struct Backend {
  StatusUpdateOutcome answer = kTaken;
  std::vector<StatusUpdate> sent;
  StatusUpdateOutcome operator()(const StatusUpdate& u) {
    sent.push_back(u);
    return answer;
  }
};

const auto kAll = [](const StatusUpdate&) { return true; };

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
  supervisor::StatusOutbox outbox([&](const StatusUpdate& u) { return backend(u); });
  outbox.Keep(Update("0202", "AVAILABLE"));
  outbox.Keep(Update("0e03", "AVAILABLE"));
  outbox.Keep(Update("0202", "UNAVAILABLE"));  // seen last: now after 0e03
  EXPECT_EQ(outbox.Kept(),
            (std::vector{Update("0e03", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));

  outbox.SendKept(kAll);
  EXPECT_EQ(backend.sent,
            (std::vector{Update("0e03", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));
  EXPECT_TRUE(outbox.Kept().empty());
}

TEST(StatusOutbox, WhatTheBackEndDidNotTakeOrDoesNotKnowYetIsKept) {
  Backend backend;
  backend.answer = kBusy;
  supervisor::StatusOutbox outbox([&](const StatusUpdate& u) { return backend(u); });
  EXPECT_EQ(outbox.Send(Update("0202", "UNAVAILABLE"))->kind, Kind::Retry);
  outbox.Keep(Update("0e03", "AVAILABLE"));

  // 0e03 is not registered yet: not sent, still kept.
  const auto only0202 = [](const StatusUpdate& u) { return u.ProductId == "0202"; };
  outbox.SendKept(only0202);
  EXPECT_EQ(backend.sent,
            (std::vector{Update("0202", "UNAVAILABLE"), Update("0202", "UNAVAILABLE")}));
  EXPECT_EQ(outbox.Kept().size(), 2u);

  backend.answer = kTaken;
  outbox.SendKept(kAll);
  EXPECT_EQ(backend.sent.size(), 4u);
  EXPECT_TRUE(outbox.Kept().empty());
}

TEST(StatusOutbox, AStatusThatCameDuringTheSendOfAnotherIsKept) {
  struct Case {
    const char* name;
    StatusUpdateOutcome answer;
    std::string meanwhile;  // the status seen while "AVAILABLE" was being sent
    std::vector<StatusUpdate> kept;
  };
  const Case cases[] = {
      {"taken, then gone", kTaken, "UNAVAILABLE", {Update("0202", "UNAVAILABLE")}},
      {"taken, then the same again", kTaken, "AVAILABLE", {}},
      {"refused, then gone", kNotFound, "UNAVAILABLE", {Update("0202", "UNAVAILABLE")}},
      {"refused, then plugged in again", kNotFound, "AVAILABLE", {Update("0202", "AVAILABLE")}},
  };
  LogCapture log;  // keeps the refusals' lines out of the test's output
  for (const Case& c : cases) {
    std::promise<void> sending, release;
    auto released = release.get_future();
    int calls = 0;
    supervisor::StatusOutbox outbox([&](const StatusUpdate&) {
      if (++calls == 1) {
        sending.set_value();
        released.wait();
      }
      return c.answer;
    });
    auto first = std::async(std::launch::async,
                            [&] { return outbox.Send(Update("0202", "AVAILABLE"))->kind; });
    sending.get_future().wait();
    outbox.Keep(Update("0202", c.meanwhile));
    release.set_value();
    EXPECT_EQ(first.get(), c.answer.kind) << c.name;
    EXPECT_EQ(outbox.Kept(), c.kept) << c.name;
  }
}

// Statuses carry what they were read at: one read before a status already
// given is overtaken and never sent, and one the back end has is not said
// again.
TEST(StatusOutbox, TheLatestStateWinsAndWhatTheBackEndHasIsNotToldAgain) {
  Backend backend;
  supervisor::StatusOutbox outbox([&](const StatusUpdate& u) { return backend(u); });
  outbox.Keep(Update("0202", "UNAVAILABLE"), 6);              // the unplug, seen at 6
  EXPECT_FALSE(outbox.Send(Update("0202", "AVAILABLE"), 5));  // a pass read it at 5
  EXPECT_EQ(outbox.Kept(), std::vector{Update("0202", "UNAVAILABLE")});
  outbox.SendKept(kAll);
  EXPECT_EQ(backend.sent, std::vector{Update("0202", "UNAVAILABLE")});

  // The back end has UNAVAILABLE: told again, it is nothing; an AVAILABLE
  // kept and then overtaken by UNAVAILABLE again is nothing either.
  outbox.Keep(Update("0202", "UNAVAILABLE"), 7);
  EXPECT_TRUE(outbox.Kept().empty());
  outbox.Keep(Update("0202", "AVAILABLE"), 8);
  outbox.Keep(Update("0202", "UNAVAILABLE"), 9);
  EXPECT_TRUE(outbox.Kept().empty());
  EXPECT_FALSE(outbox.Send(Update("0202", "UNAVAILABLE"), 9));
  EXPECT_EQ(backend.sent.size(), 1u);

  // A newer state is told.
  ASSERT_TRUE(outbox.Send(Update("0202", "AVAILABLE"), 10));
  EXPECT_EQ(backend.sent.back(), Update("0202", "AVAILABLE"));
}

TEST(StatusOutbox, ARunOfFailuresIsSaidOnceAndItsEndOnce) {
  LogCapture log;
  Backend backend;
  backend.answer = kBusy;
  supervisor::StatusOutbox outbox([&](const StatusUpdate& u) { return backend(u); });
  outbox.Send(Update("0202", "UNAVAILABLE"));
  outbox.SendKept(kAll);  // the same answer on the next passes: nothing new
  outbox.SendKept(kAll);
  // No answer at all is another failure, said once although the texts of
  // network errors differ from pass to pass.
  backend.answer = NoAnswer("Failed to connect to core port 443 after 3 ms: Connection refused");
  outbox.SendKept(kAll);
  backend.answer = NoAnswer("Failed to connect to core port 443 after 7 ms: Connection refused");
  outbox.SendKept(kAll);
  backend.answer = kTaken;
  outbox.SendKept(kAll);
  outbox.SendKept(kAll);  // nothing left to send

  EXPECT_EQ(backend.sent.size(), 6u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[api][remove] failed to update peripheral 04b8:0202: the back end "
                         "answered status 503",
                         "[api][remove] failed to update peripheral 04b8:0202: Failed to connect "
                         "to core port 443 after 3 ms: Connection refused",
                         "[api][remove] peripheral 04b8:0202 updated after 5 failed attempts",
                     }));

  // Taken at once: nothing to say.
  outbox.Send(Update("0202", "AVAILABLE"));
  EXPECT_EQ(Lines().size(), 3u);
}

TEST(StatusOutbox, AFinalRefusalIsSaidOnceAndOnlyANewerStatusIsSent) {
  LogCapture log;
  Backend backend;
  backend.answer = kNotFound;
  supervisor::StatusOutbox outbox([&](const StatusUpdate& u) { return backend(u); });
  EXPECT_EQ(outbox.Send(Update("0202", "AVAILABLE"))->kind, Kind::Refused);
  EXPECT_TRUE(outbox.Kept().empty());
  outbox.SendKept(kAll);
  outbox.SendKept(kAll);
  EXPECT_EQ(backend.sent.size(), 1u) << "a refused update was sent again";

  // The device goes: the back end learns of it as usual.
  backend.answer = kTaken;
  outbox.Keep(Update("0202", "UNAVAILABLE"));
  outbox.SendKept(kAll);
  EXPECT_EQ(backend.sent,
            (std::vector{Update("0202", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));
  EXPECT_TRUE(outbox.Kept().empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "[api][add] failed to update peripheral 04b8:0202: the back end "
                         "answered status 404; not sent again",
                         "[api][remove] peripheral 04b8:0202 updated after 1 failed attempt",
                     }));
}

}  // namespace
