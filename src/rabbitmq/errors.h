// The error of an operation on a channel or connection that is not open.
#pragma once

#include "common/result.h"

namespace rabbitmq {

// Returned, among others, by a second Close of a channel and by every
// operation while the link is down.
inline constexpr const char* kNotOpenText =
    "Exception (504) Reason: \"channel/connection is not open\"";
inline common::Error ErrClosed() {
  return common::Error(kNotOpenText);
}

}  // namespace rabbitmq
