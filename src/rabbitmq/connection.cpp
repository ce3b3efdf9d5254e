/*
 * Passes the work of a connection on to the link it shares with its channels, and hands a failed
 * dial or channel opening back to the caller with the link's own error.
 */
#include "rabbitmq/connection.h"

#include "rabbitmq/link.h"

namespace rabbitmq {

common::Result<std::shared_ptr<Connection>> Dial(const std::string& url,
                                                 const DialOptions& options) {
  auto link = Link::Dial(url, options);
  if (!link) return common::Fail(link.error());
  return std::make_shared<Connection>(std::move(*link), options.queue_type);
}

common::Result<std::shared_ptr<rabbitmq::Channel>> Connection::Channel() {
  auto core = link_->OpenChannel();
  if (!core) return common::Fail(core.error());
  // Inside Connection the bare name Channel means this method, so the class needs its namespace
  // here.
  return std::make_shared<rabbitmq::Channel>(link_, std::move(*core));
}

std::chrono::milliseconds Connection::RetryDelay() const {
  return link_->RetryDelay();
}

std::shared_ptr<Link> LinkOf(const Connection& conn) {
  return conn.link_;
}

void Connection::Serve(const std::string& queue, Handler action, const common::Context& stop,
                       RunningRequest* running) {
  ServeQueue(*this, queue, std::move(action), stop, running);
}

}  // namespace rabbitmq
