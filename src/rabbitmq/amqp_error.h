// Error texts for what the AMQP client library and the broker report.
#pragma once

#include <amqp.h>

#include <string>

namespace rabbitmq {

// "Exception (404) Reason: \"NOT_FOUND - no queue 'q' in vhost '/'\"": the
// broker's reply code and text from a channel.close or connection.close.
std::string BrokerCloseText(const amqp_method_t& method);

// The text of a library status code (negative numbers).
std::string StatusText(int status);

// The text of an RPC reply of the library (login, close).
std::string ReplyText(const amqp_rpc_reply_t& reply);

}  // namespace rabbitmq
