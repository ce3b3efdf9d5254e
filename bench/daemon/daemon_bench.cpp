// Measures the built daemon end to end: an enrolled box with an emulated
// receipt printer and cash drawer, served on the private broker, answering
// requests from a client that plays the back end. For each kind of request
// the same client takes the round trip (publish → reply) in interleaved
// rounds, so that the USB requests and "version" meet the same machine load.
// Then reads the daemon's memory from /proc/<pid>/smaps_rollup and its CPU
// time per thread from /proc/<pid>/task over a stretch of idle time, first
// with both peripherals served, then with both unplugged.
//
// A second receipt printer that has no state to ask (a vendor-class
// interface without an IN endpoint: neither the port status nor DLE EOT)
// gives the print round trip without the state query beside the one with
// it (the stock printer answers both).
//
// Under emulation the device nodes are plain files, so libusb's event thread
// ("usb-events") never sleeps while a device is open: with the peripherals
// plugged in, its time is an artefact of the emulation and is shown apart;
// the other threads' time is the daemon's own. With both unplugged no device
// is open and the whole process's time is what it costs idle.
//
// Usage: daemon_bench [requests-per-kind-per-round] [rounds] [idle-seconds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "bench/support/proc.h"
#include "common/thread_name.h"
#include "peripheral/usb.h"
#include "support/amqp_client.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/fake_backend.h"
#include "support/usb_emulation.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::AmqpClient;
namespace emu = testing_support::usb;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "daemon_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Kind {
  std::string name, queue, body, reply;
  std::vector<double> micros;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// CPU time (user + system) of each thread of `pid` by thread id, in seconds,
// with the thread's name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<std::string, ThreadCpu> ThreadTimes(pid_t pid) {
  std::map<std::string, ThreadCpu> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
    std::string name, line;
    if (!std::getline(comm, name) || !std::getline(stat, line)) continue;  // ended meanwhile
    // Fields after the name in parentheses (which may hold spaces): state is
    // field 3, utime and stime fields 14 and 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) continue;
    out[task.path().filename().string()] = {name,
                                            (std::stod(fields[11]) + std::stod(fields[12])) / tick};
  }
  return out;
}

// The CPU time the daemon's threads take over `span`: the event thread's and
// the others'.
struct IdleCpu {
  double events = 0, others = 0;
};
IdleCpu MeasureIdle(pid_t pid, std::chrono::seconds span) {
  const auto before = ThreadTimes(pid);
  std::this_thread::sleep_for(span);
  IdleCpu out;
  for (const auto& [tid, now] : ThreadTimes(pid)) {
    const auto was = before.find(tid);
    const double spent = now.seconds - (was == before.end() ? 0 : was->second.seconds);
    (now.name == common::kUsbEventsThread ? out.events : out.others) += spent;
  }
  return out;
}

void PrintIdle(const char* what, std::chrono::seconds span, const IdleCpu& cpu,
               const std::map<std::string, long>& mem) {
  std::printf(
      "daemon idle %lld s, %s: CPU %.2f s in the event thread, %.2f s in the others; "
      "Rss %ld kB, Pss %ld kB, Private_Dirty %ld kB\n",
      static_cast<long long>(span.count()), what, cpu.events, cpu.others,
      mem.count("Rss") ? mem.at("Rss") : -1, mem.count("Pss") ? mem.at("Pss") : -1,
      mem.count("Private_Dirty") ? mem.at("Private_Dirty") : -1);
}

// The daemon polls the bus every 5 s (its default, kept here): after this
// long it has seen an unplugged device go and closed its handle.
constexpr auto kUnplugSeen = 8s;

}  // namespace

int main(int argc, char** argv) {
  emu::EnsurePreloaded(argc, argv);
  const int perRound = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::chrono::seconds idle(argc > 3 ? std::atoi(argv[3]) : 60);

  auto broker = testing_support::Broker::FromEnv();
  if (!broker) Die(broker.error().text());
  emu::Testbed bed;
  auto& printer = bed.Plug(emu::ReceiptPrinter());
  auto& drawer = bed.Plug(emu::CashDrawer());
  emu::DeviceModel mute = emu::ReceiptPrinter();
  mute.vendor = 0x0416;
  mute.product = 0x5011;
  mute.interfaceClass = 0xff;
  mute.endpoints = {{0x01}};
  mute.realTimeStatus = false;
  auto& plain = bed.Plug(mute);

  testing_support::FakeBackend backend;
  if (auto st = backend.Start(); !st) Die(st.error().text());
  const std::string id = fmt::format("bench{}", ::getpid());
  backend.On("GET", "/health", testing_support::Answer::Json(200, R"({"status":"OK"})"));
  backend.SetScript([](const testing_support::RecordedRequest&) {
    return testing_support::Answer::Json(200, "{}");
  });

  testing_support::TempDir dir;
  dir.Write(".env", "KAVLO_CORE_API_URL=" + backend.BaseUrl() + "\n");
  dir.Write("kavlo.conf",
            "KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=" + id +
                "\nKAVLO_CONNECTION_STRING=" + broker->amqp_url() +
                "\nKAVLO_PERIPHERALS=04b80202,1a867584,04165011\nKAVLO_TOKEN=tok-1\n");
  dir.Write("allowed_peripherals.yaml",
            "cashdrawers:\n  - {vidpid: \"1a86:7584\", name: Drawer, supported: yes}\n"
            "receiptPrinters:\n  - {vidpid: \"04b8:0202\", name: Printer, supported: yes}\n"
            "  - {vidpid: \"0416:5011\", name: Plain, supported: yes}\n");
  auto env = bed.ChildEnvironment();
  env["KAVLO_CHECK_INTERVAL_MS"] = "500";
  env["KAVLO_USB_POLL_MS"] = "5000";  // the daemon's own pace
  testing_support::Daemon daemon({.args = {}, .env = env, .workdir = dir.path()});

  std::vector<Kind> kinds = {
      {"version (box queue)", id + "-kavlo", "version", "v2.5.1\n", {}},
      {"status (drawer)", id + "-1a86-7584", "status", "closed", {}},
      {"4 KB print job (printer)", id + "-04b8-0202", std::string(4096, 'x'), "OK", {}},
      {"4 KB print, no state asked", id + "-0416-5011", std::string(4096, 'x'), "OK", {}},
  };
  auto client = AmqpClient::Connect(broker->amqp_url());
  if (!client) Die(client.error().text());
  // Served once every queue answers.
  const auto deadline = Clock::now() + 60s;
  for (auto& k : kinds) {
    for (;;) {
      if (Clock::now() > deadline)
        Die("the daemon did not serve " + k.queue + "\n" + daemon.Output());
      if (k.name.starts_with("status")) drawer.QueueInPacket(std::string(1, '\0'));
      testing_support::RequestOptions options;
      options.timeout = 1s;
      auto reply = (*client)->Call(k.queue, k.body, options);
      if (reply && reply->body == k.reply) break;
      // A request to a queue not served yet waits there and is answered
      // later; start afresh so that stray replies do not mislead.
      auto fresh = AmqpClient::Connect(broker->amqp_url());
      if (!fresh) Die(fresh.error().text());
      client = std::move(fresh);
      std::this_thread::sleep_for(200ms);
    }
  }

  for (int r = 0; r < rounds; ++r) {
    for (auto& k : kinds) {
      for (int i = 0; i < perRound; ++i) {
        if (k.name.starts_with("status")) drawer.QueueInPacket(std::string(1, '\0'));
        const auto start = Clock::now();
        auto reply = (*client)->Call(k.queue, k.body);
        const auto took = Clock::now() - start;
        if (!reply || reply->body != k.reply) {
          Die(k.name + ": " + (reply ? "reply '" + reply->body + "'" : reply.error().text()));
        }
        k.micros.push_back(std::chrono::duration<double, std::micro>(took).count());
      }
    }
  }
  std::printf("%d rounds of %d requests per kind\n", rounds, perRound);
  std::printf("%-26s %12s %12s %12s\n", "request", "median µs", "p90 µs", "p99 µs");
  for (const auto& k : kinds) {
    std::printf("%-26s %12.0f %12.0f %12.0f\n", k.name.c_str(), Percentile(k.micros, 0.5),
                Percentile(k.micros, 0.9), Percentile(k.micros, 0.99));
  }
  for (const auto* p : {&printer, &plain}) {
    if (p->Written().size() != static_cast<std::size_t>(rounds * perRound + 1) * 4096) {
      Die("the printer " + p->VidPid() + " did not get every job");
    }
  }

  std::this_thread::sleep_for(2s);  // idle
  PrintIdle("both peripherals served", idle, MeasureIdle(daemon.pid(), idle),
            bench::Memory(daemon.pid()));
  bed.Unplug(printer);
  bed.Unplug(plain);
  bed.Unplug(drawer);
  std::this_thread::sleep_for(kUnplugSeen);
  PrintIdle("both unplugged", idle, MeasureIdle(daemon.pid(), idle), bench::Memory(daemon.pid()));
  return 0;
}
