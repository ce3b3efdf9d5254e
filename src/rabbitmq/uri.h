// The broker's address as the back end issues it: an AMQP URI such as
// "amqps://user:secret@broker.example:5671/shop?cacertfile=/etc/ca.pem".
#pragma once

#include <string>

#include "common/result.h"

namespace rabbitmq {

struct URI {
  bool tls = false;  // scheme "amqps"
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string vhost;
  // Query parameters; empty when absent.
  std::string cacertfile;
  std::string certfile;
  std::string keyfile;
  std::string server_name_indication;

  // "host:port", the form every error text uses: it never carries credentials.
  std::string Address() const;
};

// Accepts the schemes "amqp" (default port 5672) and "amqps" (default port
// 5671), user name and password, host, port and the virtual host as path
// ("%2f" is "/"; no path at all is "/" too). A URI with another scheme, or
// with a space anywhere, is refused. Error texts never repeat the URI.
common::Result<URI> ParseURI(const std::string& text);

}  // namespace rabbitmq
