// The status outbox: the latest status of a peripheral wins, what the back
// end did not take is kept for the next pass, and a status that came while
// an older one was being sent is not forgotten with it.
#include "supervisor/status_outbox.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace {

using peripheral::StatusUpdate;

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

// A back end that records what it was sent and takes it or not.
struct Backend {
  bool takes = true;
  std::vector<StatusUpdate> sent;
  peripheral::StatusUpdateOutcome operator()(const StatusUpdate& u) {
    sent.push_back(u);
    if (takes) return {peripheral::StatusUpdateOutcome::Kind::Taken, 200, ""};
    return {peripheral::StatusUpdateOutcome::Kind::Retry, 503, "the back end answered status 503"};
  }
};

const auto kAll = [](const StatusUpdate&) { return true; };

TEST(StatusOutbox, ALaterStatusReplacesOneNotSentAndTheOldestGoesFirst) {
  Backend backend;
  supervisor::StatusOutbox outbox([&](const StatusUpdate& u) { return backend(u); });
  outbox.Keep(Update("0202", "AVAILABLE"));
  outbox.Keep(Update("0e03", "AVAILABLE"));
  outbox.Keep(Update("0202", "UNAVAILABLE"));  // seen last: now after 0e03
  EXPECT_EQ(outbox.Kept(),
            (std::vector{Update("0e03", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));

  std::vector<StatusUpdate> failed;
  outbox.SendKept(kAll, [&](const StatusUpdate& u) { failed.push_back(u); });
  EXPECT_EQ(backend.sent,
            (std::vector{Update("0e03", "AVAILABLE"), Update("0202", "UNAVAILABLE")}));
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(outbox.Kept().empty());
}

TEST(StatusOutbox, WhatTheBackEndDidNotTakeOrDoesNotKnowYetIsKept) {
  Backend backend;
  backend.takes = false;
  supervisor::StatusOutbox outbox([&](const StatusUpdate& u) { return backend(u); });
  EXPECT_FALSE(outbox.Send(Update("0202", "UNAVAILABLE")).Taken());
  outbox.Keep(Update("0e03", "AVAILABLE"));

  // Not registered yet: not sent, still kept.
  std::vector<StatusUpdate> failed;
  const auto only0202 = [](const StatusUpdate& u) { return u.ProductId == "0202"; };
  outbox.SendKept(only0202, [&](const StatusUpdate& u) { failed.push_back(u); });
  EXPECT_EQ(backend.sent.size(), 2u);
  EXPECT_EQ(failed, std::vector{Update("0202", "UNAVAILABLE")});
  EXPECT_EQ(outbox.Kept().size(), 2u);

  backend.takes = true;
  outbox.SendKept(kAll, [&](const StatusUpdate& u) { failed.push_back(u); });
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_TRUE(outbox.Kept().empty());
}

TEST(StatusOutbox, AStatusThatCameDuringTheSendOfAnotherIsKept) {
  std::promise<void> sending, release;
  auto released = release.get_future();
  int calls = 0;
  supervisor::StatusOutbox outbox([&](const StatusUpdate&) {
    if (++calls == 1) {
      sending.set_value();
      released.wait();
    }
    return peripheral::StatusUpdateOutcome{};
  });
  auto first = std::async(std::launch::async,
                          [&] { return outbox.Send(Update("0202", "AVAILABLE")).Taken(); });
  sending.get_future().wait();
  outbox.Keep(Update("0202", "UNAVAILABLE"));  // the device went meanwhile
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(outbox.Kept(), std::vector{Update("0202", "UNAVAILABLE")});
}

}  // namespace
