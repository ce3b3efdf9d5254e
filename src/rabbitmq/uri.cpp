#include "rabbitmq/uri.h"

#include <amqp.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace rabbitmq {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query value ("+" stays a plus, as in a path).
common::Result<std::string> Unescape(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size())
      return common::Fail("invalid AMQP URI: bad escape in a query parameter");
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return common::Fail("invalid AMQP URI: bad escape in a query parameter");
    if (hi == 0 && lo == 0) return common::Fail("invalid AMQP URI: an escaped NUL byte");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Readies the escapes of user, password, host and virtual host for the AMQP
// client's parser, which refuses an escaped byte above 0x7F (UTF-8
// credentials) and cuts a part short at an escaped NUL byte. The former are
// decoded here: such a byte is no delimiter, and the parser takes it as it is.
// The latter is refused: no part may hold one (PLAIN login separates user and
// password with NUL). Other escapes, and bad ones, are left to the parser.
common::Result<std::string> DecodeHighEscapes(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool escape =
        in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0;
    if (!escape) {
      out += in[i];
      continue;
    }
    const int byte = HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]);
    if (byte == 0) return common::Fail("invalid AMQP URI: an escaped NUL byte");
    if (byte >= 0x80) {
      out += static_cast<char>(byte);
    } else {
      out.append(in, i, 3);
    }
    i += 2;
  }
  return out;
}

// Reads the query parameters that choose TLS files and the expected server
// name; others are ignored, as the broker's own clients do.
common::Status ReadQuery(const std::string& query, URI& uri) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    auto value = Unescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (!value) return common::Fail(value.error());
    if (key == "cacertfile")
      uri.cacertfile = *value;
    else if (key == "certfile")
      uri.certfile = *value;
    else if (key == "keyfile")
      uri.keyfile = *value;
    else if (key == "server_name_indication")
      uri.server_name_indication = *value;
  }
  return common::Ok();
}

}  // namespace

std::string URI::Address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

common::Result<URI> ParseURI(const std::string& text) {
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); })) {
    return common::Fail("invalid AMQP URI: it contains a space or a control character");
  }
  const std::size_t sep = text.find("://");
  std::string scheme = sep == std::string::npos ? "" : text.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "amqp" && scheme != "amqps") {
    return common::Fail("AMQP scheme must be either 'amqp://' or 'amqps://'");
  }

  URI uri;
  std::string rest = text.substr(sep + 3);
  // The fragment is no part of the address.
  if (const std::size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  // The AMQP client's parser knows no query parameters: take them off first.
  if (const std::size_t q = rest.find('?'); q != std::string::npos) {
    if (auto st = ReadQuery(rest.substr(q + 1), uri); !st) return common::Fail(st.error());
    rest.resize(q);
  }

  auto readied = DecodeHighEscapes(rest);
  if (!readied) return common::Fail(readied.error());

  // amqp_parse_url decodes in place and points into the buffer.
  const std::string normalised = scheme + "://" + *readied;
  std::vector<char> buffer(normalised.begin(), normalised.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
    return common::Fail("invalid AMQP URI: cannot read user, host, port or virtual host");
  }
  uri.tls = info.ssl != 0;
  uri.host = info.host;
  uri.port = info.port;
  uri.user = info.user;
  uri.password = info.password;
  uri.vhost = info.vhost;
  if (uri.host.empty()) return common::Fail("invalid AMQP URI: no host");
  return uri;
}

}  // namespace rabbitmq
