// Raw HTTP exchanges for the status server's tests: requests written byte
// for byte (odd methods, huge or trickled headers) and many at once from
// one thread, so the process's own thread count shows the server's.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace stats_test {

// How long a test waits for an answer of the page or a line of the daemon.
inline constexpr std::chrono::seconds kWait{30};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// Sends each request on a connection of its own to 127.0.0.1:`port`, all at
// once, and returns what came back on each until the server closed it (""
// when nothing came). `tick` runs on every turn of the loop. Gives up at
// `timeout`.
std::vector<std::string> Exchange(int port, const std::vector<std::string>& requests,
                                  std::chrono::milliseconds timeout,
                                  const std::function<void()>& tick = {});

// The same in three steps, for a test that runs the process out of
// descriptors meanwhile: NewSockets() makes `count` non-blocking TCP sockets
// (while descriptors are left), ConnectAll() starts connecting each to
// 127.0.0.1:`port` without waiting, and Converse() sends the requests, one
// per socket, returns the answers as Exchange() does and closes the sockets.
std::vector<int> NewSockets(std::size_t count);
void ConnectAll(const std::vector<int>& sockets, int port);
std::vector<std::string> Converse(const std::vector<int>& sockets,
                                  const std::vector<std::string>& requests,
                                  std::chrono::milliseconds timeout,
                                  const std::function<void()>& tick = {});

// Sends `request` on a connection of its own, then ends the sending side
// (the client is done writing, but still reads), and returns what came back
// until the server closed it. Gives up at `timeout`.
std::string ExchangeHalfClosed(int port, const std::string& request,
                               std::chrono::milliseconds timeout);

// The status code of a raw answer ("HTTP/1.1 200 OK..." gives 200), 0 when none.
int StatusOf(const std::string& answer);

// The body of a raw answer.
std::string BodyOf(const std::string& answer);

}  // namespace stats_test
