/*
 * Gathers the host's interface addresses with getifaddrs and turns the chosen ones into table
 * rows. The work has two steps: getIpAddrs copies the system's linked list into NetInterface
 * records, one for each name, and ipAddrsOf, which makes no system call, filters and formats them.
 * The split matters because an interface's hardware address and its IP addresses arrive as
 * separate list entries, and a row needs both.
 */
#include "stats/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "stats/collector_io.h"

namespace stats {

namespace {

// A filter only: rows follow the order of the interfaces passed in, not the order of these names.
constexpr const char* kListedInterfaces[] = {"tun0", "ppp0", "eth0"};

// The IPv4 form of an address: itself, or the IPv4 address an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) carries.
std::optional<std::array<std::uint8_t, 4>> ipv4Of(const NetAddress& a) {
  if (a.family == AF_INET)
    return std::array<std::uint8_t, 4>{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
  if (a.family != AF_INET6) return std::nullopt;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.bytes.begin())) {
    return std::nullopt;
  }
  return std::array<std::uint8_t, 4>{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]};
}

// Bytes 0, 0x1a and 0xff give "00:1a:ff"; no bytes give an empty text.
std::string macText(const std::vector<std::uint8_t>& mac) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    out += fmt::format("{}{:02x}", i == 0 ? "" : ":", mac[i]);
  }
  return out;
}

// Finds or adds the record for a name. The reference holds only until the next call, since
// push_back may move the vector's elements.
NetInterface& interfaceNamed(std::vector<NetInterface>& list, const char* name) {
  for (auto& i : list) {
    if (i.name == name) return i;
  }
  list.push_back({name, {}, {}});
  return list.back();
}

}  // namespace

std::vector<IpAddr> ipAddrsOf(const std::vector<NetInterface>& interfaces) {
  std::vector<IpAddr> rows;
  for (const auto& iface : interfaces) {
    if (std::find(std::begin(kListedInterfaces), std::end(kListedInterfaces), iface.name) ==
        std::end(kListedInterfaces)) {
      continue;
    }
    for (const auto& address : iface.addresses) {
      const auto v4 = ipv4Of(address);
      if (!v4 || (*v4)[0] == 127) continue;  // no IPv4 form, or loopback
      rows.push_back({iface.name,
                      fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]),
                      macText(iface.mac)});
    }
  }
  return rows;
}

std::vector<IpAddr> getIpAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    PrintFailure("Error:", std::string("list network interfaces: ") + std::strerror(errno));
    return {{kNotAvailable, kNotAvailable, kNotAvailable}};
  }
  // The link entries come first, in the kernel's interface order; the
  // addresses follow.
  std::vector<NetInterface> interfaces;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr) continue;
    NetInterface& iface = interfaceNamed(interfaces, e->ifa_name);
    if (e->ifa_addr == nullptr) continue;
    switch (e->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
        // The length comes from the kernel and can exceed the 8 bytes sockaddr_ll has room for, so
        // it is capped to keep the copy inside the array.
        const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        iface.mac.assign(ll->sll_addr, ll->sll_addr + n);
        break;
      }
      case AF_INET: {
        NetAddress a{AF_INET, {}};
        // sin_addr is in network byte order, so bytes[0] is the first number of the dotted form.
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr,
                    4);
        iface.addresses.push_back(a);
        break;
      }
      case AF_INET6: {
        NetAddress a{AF_INET6, {}};
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr,
                    16);
        iface.addresses.push_back(a);
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  return ipAddrsOf(interfaces);
}

}  // namespace stats
