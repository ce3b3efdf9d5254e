#include "kavlo/version.h"

#include <fmt/format.h>

namespace kavlo {

namespace {
// The build target decides the platform text: the box is "linux arm(32)".
constexpr const char* kOs = "linux";
#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif
}  // namespace

std::string GetSysInfo() {
  return fmt::format("{} {}({})", kOs, kArch, sizeof(void*) * 8);
}

}  // namespace kavlo
