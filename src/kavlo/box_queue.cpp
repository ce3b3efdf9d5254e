/*
 * Independent, stateless helpers for the box queue; only the consumer check talks to the broker,
 * over a channel opened for that one question.
 */
#include "kavlo/box_queue.h"

#include <fmt/format.h>

#include "kavlo/version.h"

namespace kavlo {

rabbitmq::HandlerResult Action(const std::string& arg) {
  if (arg == "version") return {version, std::nullopt};
  return {"unknown action", std::nullopt};
}

std::string MessageQueueName(const Config& config) {
  return fmt::format("{}-kavlo", config.KavloId);
}

bool IsConnectedToMessageQueue(std::shared_ptr<rabbitmq::Connection> conn,
                               const std::string& queueName) {
  if (!conn) return false;
  auto channel = conn->Channel();
  if (!channel) return false;
  // Kept before the close, whose own result is ignored and cannot change the answer.
  const bool served = (*channel)->HasConsumer(queueName);
  (void)(*channel)->Close();
  return served;
}

}  // namespace kavlo
