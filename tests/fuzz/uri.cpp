// The AMQP URI parser on arbitrary bytes. The input is read twice: as a URI,
// and as the lines "scheme", "user", "password", "host", "port", "vhost",
// "cacertfile", "certfile", "keyfile", "server_name_indication" from which a
// URI is composed, every part percent-encoded. Beyond "no crash", it checks
// that:
//  - a URI with a space or a control character, or with a scheme other than
//    "amqp" or "amqps", is refused;
//  - a URI that parses, composed again from its parts, parses to the same
//    parts;
//  - a composed URI parses to exactly the parts it was composed of (no host
//    is "localhost"), unless the scheme is not AMQP's; a part with a NUL byte
//    may be refused but never cut short.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_check.h"
#include "rabbitmq/uri.h"

namespace {

using fuzz::Require;
using rabbitmq::URI;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The host as a URI writes it, or nothing when no URI can carry it: one with
// a ":" is an IPv6 address in brackets, where escapes have no place.
std::optional<std::string> HostPart(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return Encode(host);
  const bool address = std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isxdigit(c) || c == ':' || c == '.';
  });
  if (!address) return std::nullopt;
  return "[" + std::string(host) + "]";
}

// `port` none: the scheme's default.
std::string Compose(std::string_view scheme, const URI& u, std::string_view host,
                    std::optional<int> port) {
  std::string text = fmt::format("{}://{}:{}@{}", scheme, Encode(u.user), Encode(u.password), host);
  if (port) text += fmt::format(":{}", *port);
  text += "/" + Encode(u.vhost);
  text += "?cacertfile=" + Encode(u.cacertfile) + "&certfile=" + Encode(u.certfile) +
          "&keyfile=" + Encode(u.keyfile) +
          "&server_name_indication=" + Encode(u.server_name_indication);
  return text;
}

bool SameParts(const URI& a, const URI& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port && a.user == b.user &&
         a.password == b.password && a.vhost == b.vhost && a.cacertfile == b.cacertfile &&
         a.certfile == b.certfile && a.keyfile == b.keyfile &&
         a.server_name_indication == b.server_name_indication;
}

bool HoldsNUL(const URI& u) {
  for (const std::string* part : {&u.host, &u.user, &u.password, &u.vhost, &u.cacertfile,
                                  &u.certfile, &u.keyfile, &u.server_name_indication}) {
    if (part->find('\0') != std::string::npos) return true;
  }
  return false;
}

void CheckAsURI(const std::string& text) {
  auto uri = rabbitmq::ParseURI(text);
  const bool spaceOrControl = std::any_of(
      text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); });
  const std::size_t sep = text.find("://");
  const std::string scheme = Lower(text.substr(0, sep));
  const bool amqp = sep != std::string::npos && (scheme == "amqp" || scheme == "amqps");
  if (spaceOrControl || !amqp) {
    Require(!uri, "a URI with a space, a control character or another scheme was accepted");
    return;
  }
  if (!uri) return;

  Require(uri->tls == (scheme == "amqps"), "the scheme and TLS disagree");
  Require(!uri->host.empty(), "a URI without a host was accepted");
  Require(uri->port >= 0 && uri->port <= 65535, "a port out of range was accepted");
  Require(!HoldsNUL(*uri), "a part holds a NUL byte");
  Require(!uri->Address().empty(), "an empty address");

  const auto host = HostPart(uri->host);
  if (!host) return;
  const std::string again = Compose(uri->tls ? "amqps" : "amqp", *uri, *host, uri->port);
  auto reparsed = rabbitmq::ParseURI(again);
  Require(reparsed.has_value(), "a URI composed from parsed parts does not parse: " + again);
  Require(SameParts(*reparsed, *uri),
          "a URI composed from parsed parts parses otherwise: " + again);
}

// The port line: 1 to 65535 is written; anything else leaves the default.
int ReadPort(std::string_view line) {
  if (line.empty() || line.size() > 5) return 0;
  int port = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

void CheckComposed(std::string_view input) {
  fuzz::Fields lines(input, '\n');
  const std::string scheme(lines.Next());
  URI want;
  want.user = lines.Next();
  want.password = lines.Next();
  want.host = lines.Next();
  const int port = ReadPort(lines.Next());
  want.vhost = lines.Next();
  want.cacertfile = lines.Next();
  want.certfile = lines.Next();
  want.keyfile = lines.Next();
  want.server_name_indication = lines.Next();

  // A scheme line with more than letters and digits would be read as more.
  const auto host = HostPart(want.host);
  if (!host ||
      !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c); })) {
    return;
  }
  const std::string lower = Lower(scheme);
  want.tls = lower == "amqps";
  want.port = port > 0 ? port : (want.tls ? 5671 : 5672);

  auto got = rabbitmq::ParseURI(
      Compose(scheme, want, *host, port > 0 ? std::optional<int>(port) : std::nullopt));
  if (lower != "amqp" && lower != "amqps") {
    Require(!got, "a composed URI with another scheme was accepted");
    return;
  }
  // An AMQP URI without a host means the broker on this machine.
  if (want.host.empty()) want.host = "localhost";
  if (!got) {
    Require(HoldsNUL(want), "a composed URI was refused: " + got.error().text());
    return;
  }
  Require(SameParts(*got, want), "a composed URI parses to other parts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  CheckAsURI(std::string(input));
  CheckComposed(input);
  return 0;
}
