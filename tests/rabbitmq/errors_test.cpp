// The broker's refusals that the link waits out: a queue whose cluster node
// is away, told apart from the other 404s and refusals by the broker's own
// wording (RabbitMQ 3.10, as a three-node cluster answers).
#include "rabbitmq/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(Errors, AQueueWhoseHomeNodeIsAwayIsToldApart) {
  struct Case {
    std::string text;
    bool away;
  } cases[] = {
      {"Exception (404) Reason: \"NOT_FOUND - home node 'kavlo1-n1@localhost' of durable queue "
       "'b-kavlo' in vhost '/' is down or inaccessible\"",
       true},
      {"Exception (404) Reason: \"NOT_FOUND - no queue 'b-kavlo' in vhost '/'\"", false},
      {"Exception (403) Reason: \"ACCESS_REFUSED - queue 'b-kavlo' in vhost '/' in exclusive "
       "use\"",
       false},
      {"Exception (406) Reason: \"PRECONDITION_FAILED - home node 'n1' of durable queue 'q' "
       "is down or inaccessible\"",
       false},
      {rabbitmq::kNotOpenText, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rabbitmq::HomeNodeAway(common::Error(c.text)), c.away) << c.text;
  }
}

}  // namespace
