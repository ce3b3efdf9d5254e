#include "rabbitmq/queue_type.h"

#include <fmt/format.h>

#include "common/env.h"

namespace rabbitmq {

const char* QueueTypeName(QueueType type) {
  return type == QueueType::Quorum ? "quorum" : "classic";
}

common::Result<QueueType> QueueTypeFromEnv() {
  const auto value = common::env::Get(kQueueTypeSetting).value_or("");
  if (value.empty() || value == QueueTypeName(QueueType::Classic)) return QueueType::Classic;
  if (value == QueueTypeName(QueueType::Quorum)) return QueueType::Quorum;
  return common::Fail(fmt::format("{}=\"{}\" is not a queue type: \"classic\" or \"quorum\"",
                                  kQueueTypeSetting, value));
}

Table QueueArguments(QueueType type) {
  return Table{{"x-queue-type", QueueTypeName(type)}};
}

}  // namespace rabbitmq
