// The two halves of every exchange with a peripheral, shared by printing and
// the cash drawer: write bytes to the first OUT endpoint, or read one packet
// from the first IN endpoint, of the registry's device for a record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "peripheral/peripheral.h"

namespace peripheral {

// Writes `data` in one transfer; the count written, all of `data` (at least
// 1). A write that moved nothing fails with "could not write data to " and
// the endpoint's description; one that moved only a part of `data` adds
// ": wrote N of M bytes".
common::Result<std::size_t> writeToFirstOut(const Peripheral& target, std::string_view data);
// Reads one packet of at most the endpoint's packet size; may be empty.
common::Result<std::string> readFromFirstIn(const Peripheral& target);

}  // namespace peripheral
