// Readings of a running process from /proc, for the benchmarks and the soak:
// its memory (smaps_rollup), the entries of one of its directories (threads
// in task/, open descriptors in fd/) and the local ports of its TCP
// connections to a given port. Header only: each function reads afresh and
// keeps nothing.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace bench {

// The fields of /proc/PID/smaps_rollup that say what a process costs, in kB
// ("Rss", "Pss", "Private_Dirty", ...); empty when the process is gone.
inline std::map<std::string, long> Memory(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key.back() == ':' && (in >> value >> unit)) {
      out[key.substr(0, key.size() - 1)] = value;
    } else {
      std::getline(in, unit);
    }
  }
  return out;
}

// The number of entries of /proc/PID/NAME ("task": threads, "fd": open
// descriptors); -1 when it cannot be read (the process is gone).
inline int CountEntries(pid_t pid, const std::string& name) {
  std::error_code error;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/{}", pid, name), error);
  if (error) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return -1;
    ++n;
  }
  return n;
}

// The local ports of the TCP connections that process `pid` holds open to
// `remote_port` (its sockets in /proc/PID/fd, looked up in the TCP tables of
// its network namespace).
inline std::set<int> LocalPortsTo(pid_t pid, int remote_port) {
  std::set<unsigned long> inodes;
  std::error_code error;
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const auto target = std::filesystem::read_symlink(it->path(), error);
    if (error) {
      error.clear();  // closed meanwhile
      continue;
    }
    unsigned long inode = 0;
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  std::set<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields_in(line);
      const std::vector<std::string> f{std::istream_iterator<std::string>(fields_in), {}};
      // sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
      if (f.size() < 10) continue;
      const int local = std::stoi(f[1].substr(f[1].find(':') + 1), nullptr, 16);
      const int remote = std::stoi(f[2].substr(f[2].find(':') + 1), nullptr, 16);
      if (remote == remote_port && inodes.count(std::stoul(f[9])) != 0) ports.insert(local);
    }
  }
  return ports;
}

}  // namespace bench
