#include "kavlo/box_queue.h"

#include <gtest/gtest.h>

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
