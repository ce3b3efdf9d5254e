#pragma once

#include <string>

namespace kavlo {

// The program's version text; also the answer to "version" on the box queue.
inline constexpr const char* version = "v2.5.1\n";

// "linux arm(32)" on the box: operating system, architecture, word size.
std::string GetSysInfo();

}  // namespace kavlo
