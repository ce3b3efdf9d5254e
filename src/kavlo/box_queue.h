// The box's own broker queue: its name, its request handler and the check
// whether it is served.
#pragma once

#include <memory>
#include <string>

#include "kavlo/config.h"
#include "rabbitmq/connection.h"

namespace kavlo {

// Answers the request "version" (exactly these 7 bytes) with the version
// text; any other request with "unknown action". Never fails.
rabbitmq::HandlerResult Action(const std::string& arg);

// The box queue: the kavlo id followed by "-kavlo".
std::string MessageQueueName(const Config& config);

// Whether `queueName` has a consumer on the broker: opens a channel, asks,
// closes the channel. Every failure is a no.
bool IsConnectedToMessageQueue(std::shared_ptr<rabbitmq::Connection> conn,
                               const std::string& queueName);

}  // namespace kavlo
