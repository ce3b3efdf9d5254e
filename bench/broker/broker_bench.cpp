// Measures what the program's queue service adds to a request's round trip.
//
// Two responders answer "version" on queues of the private broker with the
// same protocol (durable classic queue, prefetch 1, exclusive manual-ack
// consumer, reply to the reply-to queue with content type and correlation
// id, then the acknowledgement):
//   service - Connection::Serve with kavlo::Action, the daemon's code path;
//   bare    - one thread driving the AMQP client library directly.
// The same synchronous test client drives both, in alternating rounds.
//
// Usage: broker_bench [requests-per-round] [rounds] [clients] [seconds-per-throughput-run]
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/logger.h"
#include "kavlo/box_queue.h"
#include "kavlo/version.h"
#include "rabbitmq/connection.h"
#include "support/amqp_client.h"
#include "support/broker.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::AmqpClient;

// Ends the process with status 1 from whichever thread calls it. Since it never returns, callers
// can check a result and dereference it on the next line.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "broker_bench: %s\n", why.c_str());
  std::exit(1);
}

// Borrows the string's storage without copying, so the string must outlive the call that uses the
// result. The const_cast is there because the library's type holds a non-const pointer.
amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// The bare responder: one thread, one library connection, nothing else.
class BareResponder {
 public:
  // Does the whole set-up on the caller's thread and starts Run last, so that the connection is
  // used by one thread at a time.
  BareResponder(const std::string& url, const std::string& queue) {
    // amqp_parse_url cuts the URL up in place and leaves info pointing into it, so it needs a
    // writable, NUL-terminated copy that lives until the login is done.
    std::vector<char> buf(url.begin(), url.end());
    buf.push_back('\0');
    amqp_connection_info info;
    if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) Die("bad URL");
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) Die("bare: connect");
    if (amqp_login(conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 10, AMQP_SASL_METHOD_PLAIN,
                   info.user, info.password)
            .reply_type != AMQP_RESPONSE_NORMAL) {
      Die("bare: login");
    }
    amqp_channel_open(conn_, 1);
    amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {}};
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("classic");
    amqp_table_t args{1, &type};
    // The flags are passive 0, durable 1, exclusive 0 and auto-delete 0.
    amqp_queue_declare(conn_, 1, Bytes(queue), 0, 1, 0, 0, args);
    amqp_basic_qos(conn_, 1, 0, 1, 0);
    const std::string tag = "consumer-" + queue;
    // The flags are no-local 0, no-ack 0 and exclusive 1: each delivery must be acknowledged, and
    // the broker admits no second consumer to the queue.
    amqp_basic_consume(conn_, 1, Bytes(queue), Bytes(tag), 0, 0, 1, amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) Die("bare: set-up");
    thread_ = std::thread([this] { Run(); });
  }
  // The join must come before the close, because Run may still be inside a library call on conn_.
  // Run looks at stop_ again after at most one 200 ms wait and the request in hand.
  ~BareResponder() {
    stop_ = true;
    thread_.join();
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

 private:
  void Run() {
    while (!stop_) {
      // Lets the library reuse the memory of frames already handled; without it, memory would pile
      // up over a long run.
      amqp_maybe_release_buffers(conn_);
      amqp_envelope_t env;
      // Zero seconds plus 200000 microseconds: the longest an idle Run goes without looking at
      // stop_.
      timeval tv{0, 200000};
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
      // A wait that timed out also lands here, with no envelope to destroy.
      if (r.reply_type != AMQP_RESPONSE_NORMAL) continue;
      const std::string body(static_cast<const char*>(env.message.body.bytes),
                             env.message.body.len);
      const std::string reply = kavlo::Action(body).reply;
      amqp_basic_properties_t props{};
      props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = amqp_cstring_bytes("text/plain");
      const auto& in = env.message.properties;
      // The correlation id and the reply-to name still point into the envelope, so it may be
      // destroyed only after the publish.
      if (in._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
        props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
        props.correlation_id = in.correlation_id;
      }
      amqp_bytes_t to = (in._flags & AMQP_BASIC_REPLY_TO_FLAG) ? in.reply_to : amqp_empty_bytes;
      // The empty exchange name is the default exchange, which routes by queue name, so the
      // reply-to value serves as the routing key.
      amqp_basic_publish(conn_, 1, amqp_empty_bytes, to, 0, 0, &props, Bytes(reply));
      // With a prefetch of 1 the broker holds back the next request until this acknowledgement,
      // which follows the reply.
      amqp_basic_ack(conn_, 1, env.delivery_tag, 0);
      amqp_destroy_envelope(&env);
    }
  }

  amqp_connection_state_t conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Stats {
  double median_us = 0, p99_us = 0;
};

// Needs at least one sample. It sorts its own copy and picks by index: with 6000 samples the
// median is element 3000 and the p99 element 5940.
Stats Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return Stats{us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// One client, one request at a time: the round trip of each.
void RoundTrips(AmqpClient& client, const std::string& queue, int n, std::vector<double>& out) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto reply = client.Call(queue, "version");
    // Read before the reply is checked, so that the comparison stays out of the measured time.
    const auto t1 = Clock::now();
    if (!reply || reply->body != kavlo::version) Die("bad or missing reply on " + queue);
    out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

// `clients` clients, each sending requests one after the other for `seconds`.
double Throughput(const std::string& url, const std::string& queue, int clients, int seconds) {
  std::vector<std::unique_ptr<AmqpClient>> cs;
  for (int i = 0; i < clients; ++i) {
    auto c = AmqpClient::Connect(url);
    if (!c) Die(c.error().text());
    cs.push_back(std::move(*c));
  }
  std::atomic<long> done{0};
  // Set once every client is connected, so connecting takes nothing from the run.
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (auto& c : cs) {
    // The pointer is captured by value, while cs keeps ownership and outlives the threads, which
    // are joined below.
    ts.emplace_back([&, client = c.get()] {
      while (Clock::now() < end) {
        auto reply = client->Call(queue, "version");
        if (!reply) Die("throughput: " + reply.error().text());
        ++done;
      }
    });
  }
  const auto t0 = Clock::now();
  for (auto& t : ts) t.join();
  // A request begun just before the end finishes after it, so the rate uses measured time: 10000
  // replies in 5.01 s give 1996 req/s, not 2000.
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(done.load()) / elapsed;
}

// Polls up to 100 times, 100 ms apart, so it gives up after about 10 s. A failed Inspect counts as
// not served yet.
void WaitServed(AmqpClient& client, const std::string& queue) {
  for (int i = 0; i < 100; ++i) {
    auto counts = client.Inspect(queue);
    if (counts && counts->consumers == 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Die("no consumer on " + queue);
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 4;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
  auto broker = testing_support::Broker::FromEnv();
  if (!broker) Die(broker.error().text());
  const std::string url = broker->amqp_url();
  common::log::SetSinkForTest([](std::string_view) {});  // "Open queue" is not a result

  // The process id keeps the queues of two runs on one broker apart.
  const std::string stem = fmt::format("bench-{}", ::getpid());
  const std::string service_queue = stem + "-kavlo";
  const std::string bare_queue = stem + "-bare";

  auto conn = rabbitmq::Dial(url);
  if (!conn) Die(conn.error().text());
  auto stop = common::Context::Background();
  // The thread uses conn, stop and service_queue by reference, so it must be joined before they
  // go.
  std::thread service([&] { (*conn)->Serve(service_queue, kavlo::Action, stop); });
  BareResponder bare(url, bare_queue);

  auto client = AmqpClient::Connect(url);
  if (!client) Die(client.error().text());
  WaitServed(**client, service_queue);
  WaitServed(**client, bare_queue);

  // Warm both paths up, then alternate rounds so drift hits both alike.
  std::vector<double> warm;
  // These samples are thrown away.
  RoundTrips(**client, service_queue, 200, warm);
  RoundTrips(**client, bare_queue, 200, warm);
  std::vector<double> service_us, bare_us;
  for (int r = 0; r < rounds; ++r) {
    RoundTrips(**client, service_queue, per_round, service_us);
    RoundTrips(**client, bare_queue, per_round, bare_us);
  }
  const Stats s = Summarise(service_us), b = Summarise(bare_us);
  double service_rps = 0, bare_rps = 0;
  for (int r = 0; r < 2; ++r) {
    // Each of the two runs adds half its rate, giving their mean: 4000 and 4200 req/s add up to
    // 2000 + 2100 = 4100.
    service_rps += Throughput(url, service_queue, clients, seconds) / 2;
    bare_rps += Throughput(url, bare_queue, clients, seconds) / 2;
  }

  std::printf("round trip of \"version\", one client, %d requests each (%d rounds):\n",
              per_round * rounds, rounds);
  std::printf("  %-8s median %8.1f us   p99 %8.1f us\n", "service", s.median_us, s.p99_us);
  std::printf("  %-8s median %8.1f us   p99 %8.1f us\n", "bare", b.median_us, b.p99_us);
  // Above 1 the service is slower, so 220 us against 200 us prints 1.100. The throughput ratio
  // below reads the other way: there, less than 1 means slower.
  std::printf("  service/bare: median %.3f   p99 %.3f\n", s.median_us / b.median_us,
              s.p99_us / b.p99_us);
  std::printf("throughput, %d clients, %d s runs:\n", clients, seconds);
  std::printf("  service %8.0f req/s\n  bare    %8.0f req/s\n  service/bare %.3f\n", service_rps,
              bare_rps, service_rps / bare_rps);

  // Must come before the join, which waits for Serve to return.
  stop.Cancel();
  service.join();
  (void)(*client)->DeleteQueue(service_queue);
  (void)(*client)->DeleteQueue(bare_queue);
  // The bare responder is still running here; its destructor stops it as main returns.
  return 0;
}
