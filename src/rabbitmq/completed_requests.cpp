/*
 * Holds replies in a map by correlation id and, beside it, a deque of the same ids by age, so that
 * expiry and the size bound both drop from the front; the two always change together.
 */
#include "rabbitmq/completed_requests.h"

#include <algorithm>

namespace rabbitmq {

CompletedRequests::CompletedRequests(std::chrono::steady_clock::duration keepFor,
                                     std::size_t keepAtMost, Clock now)
    : keepFor_(keepFor), keepAtMost_(keepAtMost), now_(std::move(now)) {}

void CompletedRequests::Remember(const std::string& correlationId, CompletedRequest reply) {
  forgetExpired();
  // A repeated id leaves both containers first and rejoins at the back with a new time; left in
  // its old place, it would stop forgetExpired before older entries behind it.
  if (auto it = byId_.find(correlationId); it != byId_.end()) {
    order_.erase(std::find(order_.begin(), order_.end(), correlationId));
    byId_.erase(it);
  }
  while (!order_.empty() && order_.size() >= keepAtMost_) {
    byId_.erase(order_.front());
    order_.pop_front();
  }
  if (keepAtMost_ == 0) return;
  byId_.emplace(correlationId, Entry{std::move(reply), now_()});
  order_.push_back(correlationId);
}

std::optional<CompletedRequest> CompletedRequests::Find(const std::string& correlationId) {
  forgetExpired();
  auto it = byId_.find(correlationId);
  if (it == byId_.end()) return std::nullopt;
  return it->second.reply;
}

void CompletedRequests::forgetExpired() {
  const auto now = now_();
  while (!order_.empty() && now - byId_.at(order_.front()).at >= keepFor_) {
    byId_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace rabbitmq
