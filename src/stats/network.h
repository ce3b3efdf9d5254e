// The box's network addresses as the page lists them: IPv4 addresses of the
// interfaces "tun0", "ppp0" and "eth0" only, with the interface's hardware
// address.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace stats {

struct IpAddr {
  std::string Type;  // the interface's name
  std::string Addr;  // dotted-decimal IPv4
  std::string Mac;   // lower-case hex bytes joined by ":", empty when the interface has none

  bool operator==(const IpAddr&) const = default;
};

// One address of an interface as the system lists it.
struct NetAddress {
  int family = 0;                        // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // 4 used for AF_INET
};

// One interface with its hardware address and addresses, in the system's order.
struct NetInterface {
  std::string name;
  std::vector<std::uint8_t> mac;
  std::vector<NetAddress> addresses;
};

// The rows for `interfaces`: every address that has an IPv4 form (IPv4, or
// IPv4-mapped IPv6) and is not a loopback address, of the three interfaces
// named above, in the order listed.
std::vector<IpAddr> ipAddrsOf(const std::vector<NetInterface>& interfaces);

// The rows for the host's interfaces; when they cannot be listed, "Error:"
// is printed and the one row is "N/A" three times.
std::vector<IpAddr> getIpAddrs();

}  // namespace stats
