#include "kavlo/box_queue.h"

#include <gtest/gtest.h>

// The daemon sees the broker through the link's public headers only, which
// box_queue.h includes: the AMQP client library stays out of sight.
#ifdef AMQP_H
#error "a public header of the broker link includes <amqp.h>"
#endif

namespace kavlo {
namespace {

TEST(BoxQueueAction, AnswersOnlyTheExactRequestVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"version", "v2.5.1\n"},         {"Version", "unknown action"},
      {"version\n", "unknown action"}, {" version", "unknown action"},
      {"version ", "unknown action"},  {std::string("version\0", 8), "unknown action"},
      {"", "unknown action"},          {"open", "unknown action"},
  };
  for (const auto& [request, reply] : cases) {
    auto result = Action(request);
    EXPECT_EQ(result.reply, reply) << "request '" << request << "'";
    EXPECT_FALSE(result.error.has_value()) << "request '" << request << "'";
  }
}

TEST(BoxQueueName, IsTheKavloIdWithSuffix) {
  Config config;
  config.KavloId = "k7";
  EXPECT_EQ(MessageQueueName(config), "k7-kavlo");
  config.KavloId = "";
  EXPECT_EQ(MessageQueueName(config), "-kavlo");
}

TEST(BoxQueueCheck, NoConnectionIsNotServed) {
  EXPECT_FALSE(IsConnectedToMessageQueue(nullptr, "k7-kavlo"));
}

}  // namespace
}  // namespace kavlo
