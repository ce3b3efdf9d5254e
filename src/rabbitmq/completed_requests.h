// What a queue service remembers of the requests it has carried out, so that
// a request the broker delivers again is answered, not carried out twice.
//
// Why: the link can break after a handler has done its work (the receipt is
// printed, the drawer opened) but before the reply and the acknowledgement
// have gone out. The broker then delivers the request again, flagged as
// redelivered, once the consumer is back. A redelivered request whose
// correlation id is remembered here gets the remembered reply instead.
//
// Kept per service, in memory only: after a restart a redelivered request is
// carried out again. Used by the service's one request worker; not locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "rabbitmq/message.h"

namespace rabbitmq {

// A redelivery comes once the box is back on the broker, which after a
// broker restart is seconds, but after an outage of the shop's line can be
// hours: a day covers a line that is down overnight.
inline constexpr std::chrono::hours kRememberCompletedFor{24};
// One request per receipt or drawer command: the newest requests of a busy
// till's hours, and a few hundred short replies are a few tens of KB.
inline constexpr std::size_t kRememberCompletedAtMost = 256;

// The reply a request got, as it is sent again.
struct CompletedRequest {
  std::string reply;
  std::optional<std::string> content_type;
  std::optional<Table> headers{};  // a failure's reason (see HandlerResult)
};

class CompletedRequests {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit CompletedRequests(std::chrono::steady_clock::duration keepFor = kRememberCompletedFor,
                             std::size_t keepAtMost = kRememberCompletedAtMost,
                             Clock now = std::chrono::steady_clock::now);

  // Remembers the reply of the request with this correlation id; the oldest
  // is forgotten when the bound is reached. A correlation id that is
  // remembered already takes the newer reply.
  void Remember(const std::string& correlationId, CompletedRequest reply);
  // The reply of a request completed within the time bound, if remembered.
  std::optional<CompletedRequest> Find(const std::string& correlationId);

 private:
  struct Entry {
    CompletedRequest reply;
    std::chrono::steady_clock::time_point at;
  };
  void forgetExpired();

  const std::chrono::steady_clock::duration keepFor_;
  const std::size_t keepAtMost_;
  const Clock now_;
  std::map<std::string, Entry> byId_;
  std::deque<std::string> order_;  // oldest first; one per entry of byId_
};

}  // namespace rabbitmq
