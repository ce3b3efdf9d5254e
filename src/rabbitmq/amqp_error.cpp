/*
 * Turns what rabbitmq-c reports, a close method, a status code or a whole RPC reply, into readable
 * text; the reply's type decides which of the other two functions words it.
 */
#include "rabbitmq/amqp_error.h"

#include <fmt/format.h>

#include "rabbitmq/frames.h"

namespace rabbitmq {

std::string BrokerCloseText(const amqp_method_t& method) {
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    // The method id tells what `decoded` points to, so this cast holds only under the check above.
    const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
    return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
    return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
  }
  return fmt::format("unexpected method {} from the broker", amqp_method_name(method.id));
}

std::string StatusText(int status) {
  return amqp_error_string2(status);
}

std::string ReplyText(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "the broker closed the connection without an answer";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusText(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      return BrokerCloseText(reply.reply);
  }
  // Reached only when reply_type is none of the four values handled above.
  return "unknown AMQP reply";
}

}  // namespace rabbitmq
