// The error of an operation on a channel or connection that is not open,
// and the broker's refusal of a queue whose node is away.
#pragma once

#include <string>

#include "common/result.h"

namespace rabbitmq {

// Returned, among others, by a second Close of a channel and by every
// operation while the link is down.
inline constexpr const char* kNotOpenText =
    "Exception (504) Reason: \"channel/connection is not open\"";
inline common::Error ErrClosed() {
  return common::Error(kNotOpenText);
}

// Whether the broker refused a queue (404) because the cluster node it
// lives on, its home, is away: "Exception (404) Reason: \"NOT_FOUND - home
// node 'rabbit@n1' of durable queue 'q' in vhost '/' is down or
// inaccessible\"". The queue comes back with its node, so the refusal is
// worth waiting out, unlike a queue that does not exist.
inline bool HomeNodeAway(const common::Error& e) {
  const std::string& text = e.text();
  return text.starts_with("Exception (404) ") && text.find(" - home node ") != std::string::npos &&
         text.find(" is down or inaccessible") != std::string::npos;
}

}  // namespace rabbitmq
