#include "stats/collector_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace stats {

common::Result<std::string> ReadSmallFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail("open " + path.string() + ": " + std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return common::Fail("read " + path.string() + ": " + std::strerror(error));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxKernelFileBytes) {
      ::close(fd);
      return common::Fail(path.string() + " is longer than " + std::to_string(kMaxKernelFileBytes) +
                          " bytes");
    }
  }
  ::close(fd);
  return content;
}

void PrintLine(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads standard output: the page goes on
    done += static_cast<std::size_t>(n);
  }
}

void PrintFailure(std::string_view label, std::string_view text) {
  std::string line;
  line.reserve(label.size() + text.size() + 2);
  line.append(label).append(" ").append(text).append("\n");
  PrintLine(line);
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace stats
