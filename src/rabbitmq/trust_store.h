// The system's trusted CA certificates for a TLS dial. OpenSSL's defaults
// name a bundle file and a directory, each of which the variables
// SSL_CERT_FILE and SSL_CERT_DIR replace; OpenSSL would read them with getenv
// on the dialer thread while the configuration loader may be changing the
// environment. Here they are read under the environment lock and handed to
// OpenSSL explicitly.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace rabbitmq {

struct TrustPaths {
  std::string file;  // a PEM bundle
  std::string dir;   // hashed certificate directories, separated by ":"
};

// OpenSSL's default places, as the environment replaces them now.
TrustPaths SystemTrustPaths();

// Makes `ctx` trust the certificates at `paths`, as OpenSSL's default set-up
// does: a missing bundle or directory is no error (the other may serve).
// False when the context cannot take the lookups.
bool UseTrustPaths(SSL_CTX* ctx, const TrustPaths& paths);

}  // namespace rabbitmq
