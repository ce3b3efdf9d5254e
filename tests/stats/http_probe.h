// Raw HTTP exchanges for the status server's tests: requests written byte
// for byte (odd methods, huge or trickled headers) and many at once from
// one thread, so the process's own thread count shows the server's.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace stats_test {

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// Sends each request on a connection of its own to 127.0.0.1:`port`, all at
// once, and returns what came back on each until the server closed it (""
// when nothing came). `tick` runs on every turn of the loop. Gives up at
// `timeout`.
std::vector<std::string> Exchange(int port, const std::vector<std::string>& requests,
                                  std::chrono::milliseconds timeout,
                                  const std::function<void()>& tick = {});

// The status code of a raw answer ("HTTP/1.1 200 OK..." gives 200), 0 when none.
int StatusOf(const std::string& answer);

// The body of a raw answer.
std::string BodyOf(const std::string& answer);

}  // namespace stats_test
