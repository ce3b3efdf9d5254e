// The type of the durable queues the daemon declares for its box and its
// peripherals, chosen with KAVLO_QUEUE_TYPE: "classic" (the default) or
// "quorum".
//
// A classic queue lives on one node of a cluster, its home: while that node
// is away the queue cannot be declared or consumed, and requests published
// to it are lost. A quorum queue is replicated on the cluster's nodes and
// keeps serving while a majority of them is up. Both take the consumer the
// queue service registers (manual acknowledgement, prefetch 1 per consumer)
// alike, with one difference: a quorum queue accepts an exclusive consumer
// but does not enforce it (RabbitMQ 3.10), so a second consumer of the same
// queue is let in beside the box's own and takes turns with it. A global
// prefetch, which the service never asks for, would be refused there with
// the whole connection.
#pragma once

#include <string>

#include "common/result.h"
#include "rabbitmq/message.h"

namespace rabbitmq {

enum class QueueType { Classic, Quorum };

// The setting that chooses it, read from the process environment once
// ".env" and "kavlo.conf" are loaded.
inline constexpr const char* kQueueTypeSetting = "KAVLO_QUEUE_TYPE";

// "classic" or "quorum", as the broker names the type.
const char* QueueTypeName(QueueType type);
// The type KAVLO_QUEUE_TYPE names: classic when it is unset or empty; any
// other value than "classic" or "quorum" is an error that names it.
common::Result<QueueType> QueueTypeFromEnv();
// The arguments of a queue declaration of this type.
Table QueueArguments(QueueType type);

}  // namespace rabbitmq
