// Captures the entries of the process-wide logger while a test runs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace testing_support {

// Keeps log entries in memory by registering a static function as the logger's sink while an
// instance lives. The store and its mutex are static: a new instance empties what an earlier one
// gathered, and destroying an instance removes the sink whichever instance set it. Readers get a
// copy made under the lock.
class LogCapture {
 public:
  LogCapture() {
    Clear();
    common::log::SetSinkForTest(&Sink);
  }
  ~LogCapture() { common::log::SetSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string> Entries() {
    std::lock_guard lock(Mu());
    return Store();
  }
  static void Clear() {
    std::lock_guard lock(Mu());
    Store().clear();
  }
  // Entries that contain `text`.
  static int Count(const std::string& text) {
    int n = 0;
    // Counts entries, not occurrences: an entry holding the text twice adds 1.
    for (const auto& e : Entries()) n += e.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  static std::string All() {
    std::string out;
    for (const auto& e : Entries()) out += e;
    return out;
  }

 private:
  static void Sink(std::string_view entry) {
    std::lock_guard lock(Mu());
    Store().emplace_back(entry);
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& Store() {
    static std::vector<std::string> entries;
    return entries;
  }
};

}  // namespace testing_support
