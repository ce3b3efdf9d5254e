// The endpoint probe of the page's firewall check: can a TCP connection to
// a service be opened from the box.
#pragma once

#include <chrono>
#include <string>

namespace stats {

// The whole attempt, name lookup included, takes at most this long: the
// page waits for three probes one after the other, and a person waiting for
// it should see an unreachable service as "false" within seconds.
inline constexpr std::chrono::seconds kProbeTimeout{5};


// "host:port", the host in brackets when it is an IPv6 literal (holds a
// colon); a host already in brackets is taken as it is.
std::string joinHostPort(const std::string& host, const std::string& port);

// Opens a TCP connection to `ip`:`port` and closes it at once: true when it
// opened within `timeout`. Otherwise prints "Failed to connect to ADDRESS:
// REASON\n" and returns false. An empty host is not tried ("no host is
// configured"): an empty address would otherwise reach the box itself.
bool checkIpAndPort(const std::string& ip, const std::string& port,
                    std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace stats
