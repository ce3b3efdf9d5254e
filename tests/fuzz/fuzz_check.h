// What the fuzz targets share: a property check that stops the run the way a
// sanitizer does, so that libFuzzer keeps the input as a crash artifact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Aborts with `what` on standard error when `holds` is false. Unlike assert,
// it stays on in the optimised build the fuzz targets use.
inline void Require(bool holds, std::string_view what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts the input into fields at each `separator`; the last field takes the rest.
class Fields {
 public:
  Fields(std::string_view input, char separator) : rest_(input), separator_(separator) {}

  std::string_view Next() {
    const std::size_t at = rest_.find(separator_);
    const std::string_view field = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
    return field;
  }
  // What the fields taken so far left, separators included.
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
  char separator_;
};

}  // namespace fuzz
