// A value that one worker replaces while others read it: every Load() sees a
// whole value, the old one or the new one, and keeps it alive while used.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <typename T>
class SharedValue {
 public:
  SharedValue() : value_(std::make_shared<const T>()) {}
  explicit SharedValue(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  std::shared_ptr<const T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(T value) { Store(std::make_shared<const T>(std::move(value))); }
  void Store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace common
