#include "rabbitmq/dial.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "rabbitmq/amqp_error.h"
#include "rabbitmq/trust_store.h"

namespace rabbitmq {

void SessionDeleter::operator()(amqp_connection_state_t state) const {
  // Closes the socket; a connection that is still healthy gets no
  // connection.close (the broker treats the end of the socket the same).
  amqp_destroy_connection(state);
}

namespace {

using Clock = std::chrono::steady_clock;

// The frame size is the broker's (131072 bytes unless it is configured
// otherwise): the client offers more than any broker uses, and the smaller of
// the two applies. The cap only guards the read buffer, which the library
// allocates at the negotiated size, against a broker that names no limit.
constexpr int kFrameMaxCap = 1 << 20;

// The server name sent in the TLS hello when it differs from the host
// connected to ("server_name_indication"); set only while this thread opens
// a TLS socket, so the callback below can find it.
thread_local const std::string* tls_server_name = nullptr;

// The library names the host it connects to in the TLS hello; this replaces
// it with the configured name just before the hello is written.
void OverrideServerName(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0 || tls_server_name == nullptr) return;
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), tls_server_name->c_str());
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() < 0) d = std::chrono::microseconds(0);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(d.count() % 1000000);
  return tv;
}

// Certificate checks: the chain against the system's trust store or the
// given CA file, and the server name (the host, or "server_name_indication")
// through OpenSSL's own host and address matching.
common::Result<amqp_socket_t*> NewTlsSocket(amqp_connection_state_t state, const URI& uri,
                                            const std::string& expected_name) {
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (socket == nullptr) return common::Fail("cannot create a TLS socket");
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (ctx == nullptr) return common::Fail("cannot create a TLS context");
  if (!uri.cacertfile.empty()) {
    if (int rc = amqp_ssl_socket_set_cacert(socket, uri.cacertfile.c_str()); rc != AMQP_STATUS_OK) {
      return common::Fail(
          fmt::format("cannot load CA certificates from {}: {}", uri.cacertfile, StatusText(rc)));
    }
  } else if (!UseTrustPaths(ctx, SystemTrustPaths())) {
    return common::Fail("cannot load the system's trusted CA certificates");
  }
  if (!uri.certfile.empty() && !uri.keyfile.empty()) {
    if (int rc = amqp_ssl_socket_set_key(socket, uri.certfile.c_str(), uri.keyfile.c_str());
        rc != AMQP_STATUS_OK) {
      return common::Fail(fmt::format("cannot load client certificate {} or key {}: {}",
                                      uri.certfile, uri.keyfile, StatusText(rc)));
    }
  }
  amqp_ssl_socket_set_verify_peer(socket, 1);
  // The library's own name check knows only the host connected to and DNS
  // names; OpenSSL checks the expected name (and IP addresses) during the
  // chain verification whose result the library looks at.
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = IsIpAddress(expected_name)
                      ? X509_VERIFY_PARAM_set1_ip_asc(param, expected_name.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, expected_name.c_str(), 0);
  if (set != 1) return common::Fail(fmt::format("cannot expect the server name {}", expected_name));
  if (expected_name != uri.host && !IsIpAddress(expected_name))
    SSL_CTX_set_info_callback(ctx, OverrideServerName);
  return socket;
}

// A write the broker takes nothing of fails after the silence limit. The
// library's socket is non-blocking and it waits for room to write in poll()
// with its own deadline (the next expected heartbeat), then waits to read
// without any: a send time-out on the socket would never fire, and a write
// to a broker that stopped reading would hold the I/O thread for as long as
// the broker does. The kernel's user time-out ends such a connection once
// its data has stayed unacknowledged, or its peer's window shut, for that
// long; the write then fails and the link is healed like any other loss. A
// slow link that still takes bytes is not cut off.
common::Status LimitUnacknowledgedTime(amqp_connection_state_t state,
                                       std::chrono::seconds requested_heartbeat) {
  const int negotiated = amqp_get_heartbeat(state);
  const auto heartbeat = negotiated > 0 ? std::chrono::seconds(negotiated) : requested_heartbeat;
  const auto limit = static_cast<unsigned int>(SilenceLimit(heartbeat).count());
  if (setsockopt(amqp_get_sockfd(state), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof(limit)) !=
      0) {
    return common::Fail(std::strerror(errno));
  }
  return common::Ok();
}

amqp_table_t* Capabilities() {
  // Asked at login: a cancelled consumer and a blocked connection are told
  // to the client instead of passing silently.
  static amqp_table_entry_t caps[] = {
      {amqp_cstring_bytes("consumer_cancel_notify"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
      {amqp_cstring_bytes("connection.blocked"), {AMQP_FIELD_KIND_BOOLEAN, {.boolean = 1}}},
  };
  static amqp_table_entry_t props[] = {
      {amqp_cstring_bytes("capabilities"), {AMQP_FIELD_KIND_TABLE, {.table = {2, caps}}}},
  };
  static amqp_table_t table = {1, props};
  return &table;
}

}  // namespace

common::Result<Session> DialOnce(const URI& uri, std::chrono::seconds heartbeat) {
  const auto deadline = Clock::now() + kConnectTimeout;
  const std::string address = uri.Address();
  Session session(amqp_new_connection());
  if (!session) return common::Fail("cannot create an AMQP connection");
  amqp_connection_state_t state = session.get();

  amqp_socket_t* socket = nullptr;
  const std::string expected_name =
      uri.server_name_indication.empty() ? uri.host : uri.server_name_indication;
  if (uri.tls) {
    auto s = NewTlsSocket(state, uri, expected_name);
    if (!s) return common::Fail(fmt::format("dial tls {}: {}", address, s.error().text()));
    socket = *s;
  } else {
    socket = amqp_tcp_socket_new(state);
    if (socket == nullptr)
      return common::Fail(fmt::format("dial tcp {}: cannot create a socket", address));
  }

  timeval open_limit =
      ToTimeval(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
  tls_server_name = uri.tls && expected_name != uri.host ? &expected_name : nullptr;
  const int rc = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &open_limit);
  tls_server_name = nullptr;
  if (uri.tls)
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)), nullptr);
  if (rc != AMQP_STATUS_OK) {
    return common::Fail(
        fmt::format("dial {} {}: {}", uri.tls ? "tls" : "tcp", address, StatusText(rc)));
  }

  timeval handshake_limit =
      ToTimeval(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()));
  if (handshake_limit.tv_sec == 0 && handshake_limit.tv_usec == 0) {
    return common::Fail(fmt::format("connect to {}: timed out", address));
  }
  amqp_set_handshake_timeout(state, &handshake_limit);
  const amqp_rpc_reply_t login = amqp_login_with_properties(
      state, uri.vhost.c_str(), /*channel_max=*/0, /*frame_max=*/kFrameMaxCap,
      static_cast<int>(heartbeat.count()), Capabilities(), AMQP_SASL_METHOD_PLAIN, uri.user.c_str(),
      uri.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    return common::Fail(fmt::format("open connection to {}: {}", address, ReplyText(login)));
  }
  if (auto st = LimitUnacknowledgedTime(state, heartbeat); !st) {
    return common::Fail(fmt::format("connect to {}: cannot set the write time limit: {}", address,
                                    st.error().text()));
  }
  return session;
}

}  // namespace rabbitmq
