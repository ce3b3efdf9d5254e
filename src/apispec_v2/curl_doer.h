// The default executor of the REST client: one libcurl easy handle per
// request, so any number of threads may send through one executor at once.
// It verifies TLS certificates against the system's trust store, speaks only
// HTTP and HTTPS, honours the request's context (cancel and deadline), bounds
// every request in time and every answer in size, and reads the whole answer
// before it returns. Proxies come from HTTP_PROXY / HTTPS_PROXY / NO_PROXY
// (or their lower-case forms), read through the process's environment lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "apispec_v2/http.h"

namespace apispec_v2 {

// The box reaches the back end over shop networks: name lookup, TCP and the
// TLS handshake normally take well under a second there, but a congested or
// flaky uplink can take several. 10 s leaves room for that while a dead route
// still fails well within one pause of the reconciliation loop (15 s).
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// No request may hold the reconciliation loop or the peripheral worker for
// ever. Every answer is a small JSON record; 60 s covers a slow back end on a
// slow uplink many times over, and a back end that has not answered by then
// is treated as down, to be asked again on the next pass.
inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};

// Every answer of the back end is a JSON record of a few hundred bytes. 1 MiB
// is thousands of times that yet small next to the box's memory (a Raspberry
// Pi class computer), so a broken or hostile back end cannot make the daemon
// hold an endless body.
inline constexpr std::size_t kMaxResponseBodyBytes = 1 << 20;

// The same reasoning for the header section of an answer: a handful of short
// fields in practice, so 64 KiB is ample.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 << 10;

// Redirects are followed as common HTTP clients do, at most this many in a
// row, so that a redirect loop ends with an error. The Authorization field is
// not carried to another host, port or scheme (libcurl's rule).
inline constexpr long kMaxRedirects = 10;

struct CurlDoerOptions {
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::size_t maxBodyBytes = kMaxResponseBodyBytes;
  // A PEM file of trusted certificates used instead of the system's trust
  // store (certificates are verified either way); empty: the system's.
  std::string caFile{};
};

class CurlDoer : public HttpRequestDoer {
 public:
  explicit CurlDoer(CurlDoerOptions options = {});

  // Errors read like `Post "http://host/kavlos": <what failed>`: the method,
  // the URL (with any password hidden) and libcurl's account of the failure;
  // "context canceled" or "context deadline exceeded" when the context ended
  // the request. Header values, and so the token, never appear in them.
  common::Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  const CurlDoerOptions options_;
};

}  // namespace apispec_v2
