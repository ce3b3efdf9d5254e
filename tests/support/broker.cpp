#include "support/broker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"

namespace testing_support {

namespace {

// How long a test run without CTest's allotment waits for the broker's lock.
constexpr std::chrono::seconds kBrokerLockTimeout{900};

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

common::Result<std::string> Run(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return common::Fail("cannot run: " + command);
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  if (status != 0) {
    return common::Fail(
        fmt::format("`{}` failed (status {}): {}", command, WEXITSTATUS(status), out));
  }
  return out;
}

std::vector<std::string> SplitWs(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Local ports of this process's TCP sockets connected to `remote_port`.
std::set<int> OwnPortsTo(int remote_port) {
  std::set<unsigned long> inodes;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      auto f = SplitWs(line);
      if (f.size() < 10) continue;
      const auto local = f[1], remote = f[2];
      const int lport = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      const int rport = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (rport == remote_port && inodes.count(std::stoul(f[9])) != 0) ports.insert(lport);
    }
  }
  return ports;
}

// Holds the lock file of the broker in `dir` until this process ends (once
// per process: each test is a process of its own under CTest).
common::Status HoldBrokerLock(const std::string& dir) {
  static std::mutex mu;
  static bool held = false;
  std::lock_guard lock(mu);
  if (held) return common::Ok();
  const std::string path = dir + "/tests.lock";
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + kBrokerLockTimeout;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int error = errno;
      close(fd);
      return common::Fail(fmt::format("cannot lock {}: {}", path, std::strerror(error)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return common::Fail(fmt::format("another test held the private broker's lock {} for {} s",
                                      path, kBrokerLockTimeout.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  held = true;  // the descriptor stays open, and the lock with it
  return common::Ok();
}

}  // namespace

common::Result<Broker> Broker::FromEnv() {
  // "id:b1,slots:1" when CTest allotted this test a broker of the pool.
  const std::string allotted = common::env::Get("CTEST_RESOURCE_GROUP_0_BROKERS").value_or("");
  std::string prefix = "KAVLO_TEST_";
  if (allotted.rfind("id:", 0) == 0) {
    const std::string id = allotted.substr(3, allotted.find(',') - 3);
    for (const char c : id)
      prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    prefix += '_';
  }
  Broker b;
  std::vector<std::string> missing;
  auto get = [&](const std::string& suffix) {
    const std::string name = prefix + suffix;
    auto v = common::env::Get(name);
    if (!v || v->empty()) {
      missing.push_back(name);
      return std::string();
    }
    return *v;
  };
  b.amqp_url_ = get("AMQP_URL");
  b.amqps_url_ = get("AMQPS_URL");
  b.ca_file_ = get("CA_FILE");
  const std::string amqp_port = get("AMQP_PORT");
  const std::string amqps_port = get("AMQPS_PORT");
  b.dir_ = get("BROKER_DIR");
  b.script_ = get("BROKER_SCRIPT");
  b.client_cert_ = common::env::Get(prefix + "CLIENT_CERT").value_or("");
  b.client_key_ = common::env::Get(prefix + "CLIENT_KEY").value_or("");
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return common::Fail(
        "the private test broker is not running: " + names +
        " not set. Start it with `scripts/broker.sh start DIR` (or `start-pool DIR 2`) and "
        "`source DIR/broker.env` (scripts/test.sh does both).");
  }
  b.amqp_port_ = std::stoi(amqp_port);
  b.amqps_port_ = std::stoi(amqps_port);
  if (allotted.empty()) {
    if (auto held = HoldBrokerLock(b.dir_); !held) return common::Fail(held.error());
  }
  return b;
}

std::string Broker::AmqpUrlWithCredentials(const std::string& user,
                                           const std::string& password) const {
  return fmt::format("amqp://{}:{}@localhost:{}/%2f", user, password, amqp_port_);
}

common::Result<std::string> Broker::Script(const std::vector<std::string>& args) const {
  std::string command = Quote(script_);
  for (const auto& a : args) command += " " + Quote(a);
  return Run(command);
}

common::Result<std::string> Broker::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"ctl", dir_};
  all.insert(all.end(), args.begin(), args.end());
  return Script(all);
}

common::Status Broker::CloseAllConnections(const std::string& why) const {
  auto r = Ctl({"close_all_connections", why});
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Status Broker::CloseConnectionsExcept(int keep_peer_port, const std::string& why) const {
  auto names = ConnectionsExcept(keep_peer_port);
  if (!names) return common::Fail(names.error());
  return CloseConnections(*names, why);
}

common::Result<std::vector<std::string>> Broker::ConnectionsExcept(int keep_peer_port) const {
  auto out = Ctl({"list_connections", "-q", "--no-table-headers", "pid", "peer_port"});
  if (!out) return common::Fail(out.error());
  std::istringstream in(*out);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    auto f = SplitWs(line);
    if (f.size() != 2 || f[1] == std::to_string(keep_peer_port)) continue;
    names.push_back(f[0]);
  }
  if (names.empty()) return common::Fail("no connection to close: " + *out);
  return names;
}

common::Status Broker::CloseConnections(const std::vector<std::string>& names,
                                        const std::string& why) const {
  for (const auto& name : names) {
    if (auto r = Ctl({"close_connection", name, why}); !r) return common::Fail(r.error());
  }
  return common::Ok();
}

common::Status Broker::Restart() const {
  auto r = Script({"restart", dir_});
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Status Broker::Pause() const {
  auto r = Script({"pause", dir_});
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Status Broker::Resume() const {
  auto r = Script({"resume", dir_});
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Result<std::vector<QueueRow>> Broker::ListQueues() const {
  auto out = Ctl({"list_queues", "-q", "--no-table-headers", "name", "consumers", "messages_ready",
                  "messages_unacknowledged"});
  if (!out) return common::Fail(out.error());
  std::vector<QueueRow> rows;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    auto f = SplitWs(line);
    if (f.size() != 4) continue;
    try {
      rows.push_back(QueueRow{f[0], std::stoi(f[1]), std::stoi(f[2]), std::stoi(f[3])});
    } catch (const std::exception&) {
      // A line that is not a queue row (a notice of the tool).
    }
  }
  return rows;
}

common::Result<std::optional<QueueRow>> Broker::FindQueue(const std::string& name) const {
  auto rows = ListQueues();
  if (!rows) return common::Fail(rows.error());
  for (const auto& r : *rows) {
    if (r.name == name) return std::optional<QueueRow>(r);
  }
  return std::optional<QueueRow>();
}

common::Result<std::map<int, int>> Broker::ChannelsOfThisProcess() const {
  const std::set<int> own = OwnPortsTo(amqp_port_);
  auto out = Ctl({"list_connections", "-q", "--no-table-headers", "peer_port", "channels"});
  if (!out) return common::Fail(out.error());
  std::map<int, int> result;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    auto f = SplitWs(line);
    if (f.size() != 2) continue;
    try {
      const int port = std::stoi(f[0]);
      if (own.count(port) != 0) result[port] = std::stoi(f[1]);
    } catch (const std::exception&) {
    }
  }
  return result;
}

void BrokerTest::SetUp() {
  auto b = Broker::FromEnv();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  broker_ = std::move(*b);
}

std::string BrokerTest::UniqueQueue(const std::string& stem) const {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}-{}-{}-{}", stem, info ? info->name() : "none", getpid(), counter++);
}

bool Eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace testing_support
