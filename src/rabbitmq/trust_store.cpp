#include "rabbitmq/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/env.h"

namespace rabbitmq {

TrustPaths SystemTrustPaths() {
  common::env::Guard env;
  return {env.Get(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file()),
          env.Get(X509_get_default_cert_dir_env()).value_or(X509_get_default_cert_dir())};
}

bool UseTrustPaths(SSL_CTX* ctx, const TrustPaths& paths) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The three lookups of OpenSSL's defaults: the bundle, the hashed
  // directory, and the directory again as a store that is read when needed.
  X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (file == nullptr || dir == nullptr || uri == nullptr) return false;
  (void)X509_LOOKUP_load_file(file, paths.file.c_str(), X509_FILETYPE_PEM);
  (void)X509_LOOKUP_add_dir(dir, paths.dir.c_str(), X509_FILETYPE_PEM);
  (void)X509_LOOKUP_add_store(uri, paths.dir.c_str());
  // What could not be loaded is not an error here; the handshake reports an
  // untrusted certificate.
  ERR_clear_error();
  return true;
}

}  // namespace rabbitmq
