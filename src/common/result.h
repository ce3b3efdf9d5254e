// Results and errors: every operation returns its value or an Error carrying
// the text that the system logs and compares ("authorization_pending" travels
// as an error text). No exception crosses a package boundary.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // Of a failed write to a device: how many bytes it took before the
  // failure (a printer prints them); none for any other failure.
  std::optional<std::int64_t> bytesSent() const { return bytesSent_; }
  Error WithBytesSent(std::int64_t bytes) const {
    Error e = *this;
    e.bytesSent_ = bytes;
    return e;
  }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  std::optional<std::int64_t> bytesSent_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// An operation that has no value to return beside its error.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}
inline tl::unexpected<Error> Fail(Error err) {
  return tl::unexpected<Error>(std::move(err));
}

inline Status Ok() {
  return {};
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
