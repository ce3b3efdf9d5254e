#include "apispec_v2/curl_doer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "apispec_v2/url.h"
#include "common/env.h"

namespace apispec_v2 {

namespace {

// libcurl's global set-up is not itself safe to run from two threads: run it
// once, whichever executor gets there first.
common::Status globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) {
    return common::Fail(fmt::format("initialise libcurl: {}", curl_easy_strerror(rc)));
  }
  return common::Ok();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// HTTP token characters (RFC 9110): what a method or a header name may hold.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
}

// A header value may not end the header line early or smuggle another one.
bool isFieldValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// "POST" -> "Post", as the operation is named in error texts.
std::string opName(const std::string& method) {
  std::string out = method;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> firstSet(const common::env::Guard& env,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env.Get(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// The proxy settings from the environment, read under one hold of the
// process-wide environment lock, so that a load in between cannot give a
// proxy of one set and exceptions of another (libcurl would otherwise call
// getenv while the configuration loader may be changing the environment). As is usual for
// HTTP clients, loopback addresses never go through a proxy.
struct ProxySettings {
  std::string proxy;    // empty: no proxy
  std::string noProxy;  // hosts that bypass the proxy
};
ProxySettings proxyFromEnvironment(const std::string& url) {
  const common::env::Guard env;
  ProxySettings out;
  bool https = url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://",
                                             [](char a, char b) { return (a | 0x20) == b; });
  auto proxy = https ? firstSet(env, {"HTTPS_PROXY", "https_proxy"})
                     : firstSet(env, {"HTTP_PROXY", "http_proxy"});
  if (proxy) out.proxy = *proxy;
  out.noProxy = "localhost,127.0.0.0/8,::1";
  if (auto no = firstSet(env, {"NO_PROXY", "no_proxy"})) out.noProxy = *no + "," + out.noProxy;
  return out;
}

// What one transfer collects; the callbacks below fill it.
struct Transfer {
  const common::Context* ctx = nullptr;
  std::size_t maxBody = 0;
  HttpResponse rsp;
  std::size_t headerBytes = 0;
  bool bodyTooLarge = false;
  bool headerTooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->rsp.Body.size() + n > t->maxBody) {
    t->bodyTooLarge = true;
    return 0;  // anything but n ends the transfer with an error
  }
  t->rsp.Body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->headerBytes += n;
  if (t->headerBytes > kMaxResponseHeaderBytes) {
    t->headerTooLarge = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) or a redirect came
    // before; only the last answer's fields count.
    t->rsp.Header = Headers();
    t->headerBytes = n;
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    return n;  // obsolete line folding: not used by any back end we talk to
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the empty line ending the section
  t->rsp.Header.Add(std::string(trim(line.substr(0, colon))),
                    std::string(trim(line.substr(colon + 1))));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

std::string contextError(const common::Context& ctx) {
  if (ctx.deadline() && common::Context::Clock::now() >= *ctx.deadline()) {
    return "context deadline exceeded";
  }
  return "context canceled";
}

}  // namespace

CurlDoer::CurlDoer(CurlDoerOptions options) : options_(std::move(options)) {}

common::Result<HttpResponse> CurlDoer::Do(const HttpRequest& request) {
  const std::string where =
      fmt::format("{} \"{}\"", opName(request.Method), RedactURL(request.URL));
  auto fail = [&](std::string_view why) { return common::Fail(fmt::format("{}: {}", where, why)); };

  if (auto st = globalInit(); !st) return fail(st.error().text());
  if (!isToken(request.Method)) return fail("invalid method");
  for (const auto& [name, value] : request.Header.Fields()) {
    if (!isToken(name)) return fail(fmt::format("invalid header field name \"{}\"", name));
    // The value is not shown: it may be the API token.
    if (!isFieldValue(value)) return fail(fmt::format("invalid value for header field {}", name));
  }

  const common::Context& ctx = request.Context;
  if (ctx.Done()) return fail(contextError(ctx));
  // libcurl reads a limit of 0 as "no limit": never pass one.
  constexpr std::chrono::milliseconds kLeast{1};
  auto connectLimit = std::max(options_.connectTimeout, kLeast);
  auto wholeLimit = std::max(options_.requestTimeout, kLeast);
  // Whether the context's deadline, not the executor's own limit, is the one
  // that ends the request when it takes too long.
  bool deadlineBinds = false;
  if (auto deadline = ctx.deadline()) {
    auto left = std::max(
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - common::Context::Clock::now()),
        kLeast);
    deadlineBinds = left <= wholeLimit;
    connectLimit = std::min(connectLimit, left);
    wholeLimit = std::min(wholeLimit, left);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot create a libcurl handle");
  CURL* h = easy.get();

  curl_slist* raw = nullptr;
  auto append = [&raw](const std::string& line) {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (!next) return false;
    raw = next;
    return true;
  };
  bool listOk = true;
  for (const auto& [name, value] : request.Header.Fields()) {
    // "Name;" is libcurl's way of sending a field with an empty value.
    listOk = listOk && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds fields of its own that the client does not want to send.
  if (!request.Header.Has("Accept")) listOk = listOk && append("Accept:");
  if (!request.Header.Has("Expect")) listOk = listOk && append("Expect:");
  if (request.Body && !request.Header.Has("Content-Type")) {
    listOk = listOk && append("Content-Type:");
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  if (!listOk) return fail("out of memory building the header list");

  Transfer t;
  t.ctx = &ctx;
  t.maxBody = options_.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ProxySettings proxy = proxyFromEnvironment(request.URL);

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, request.URL.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) set(CURLOPT_CAINFO, options_.caFile.c_str());
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.noProxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(wholeLimit.count()));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodyBytes));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &t);
  if (request.Body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body->size()));
    set(CURLOPT_POSTFIELDS, request.Body->data());
    if (request.Method != "POST") set(CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  } else if (request.Method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.Method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (rc != CURLE_OK) return fail(fmt::format("set up the request: {}", curl_easy_strerror(rc)));

  rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (t.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return fail(fmt::format("answer body larger than {} bytes", options_.maxBodyBytes));
    }
    if (t.headerTooLarge) {
      return fail(fmt::format("answer header larger than {} bytes", kMaxResponseHeaderBytes));
    }
    if (ctx.Done()) return fail(contextError(ctx));
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) return fail("context deadline exceeded");
    return fail(errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.rsp.StatusCode = static_cast<int>(status);
  return std::move(t.rsp);
}

}  // namespace apispec_v2
