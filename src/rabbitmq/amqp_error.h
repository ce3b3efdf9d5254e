// Error texts for what the AMQP client library and the broker report.
#pragma once

#include <amqp.h>

#include <string>

#include "common/result.h"

namespace rabbitmq {

// The error of an operation on a channel or connection that is not open,
// among others of a second Close.
inline constexpr const char* kNotOpenText =
    "Exception (504) Reason: \"channel/connection is not open\"";
common::Error ErrClosed();

// "Exception (404) Reason: \"NOT_FOUND - no queue 'q' in vhost '/'\"": the
// broker's reply code and text from a channel.close or connection.close.
std::string BrokerCloseText(const amqp_method_t& method);

// The text of a library status code (negative numbers).
std::string StatusText(int status);

// The text of an RPC reply of the library (login, close).
std::string ReplyText(const amqp_rpc_reply_t& reply);

}  // namespace rabbitmq
