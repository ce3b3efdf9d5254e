/*
 * Percent-encodes path segments, resolves references and masks passwords in URLs that go into
 * error texts. The resolving and masking functions each work on a libcurl URL handle of their own,
 * so calls share no state. ResolveReference passes the base through RedactURL before naming it in
 * a failure. Handles and the strings libcurl returns are held by unique_ptr, which frees them on
 * every return path.
 */
#include "apispec_v2/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace apispec_v2 {

namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string EscapePathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    // Where char is signed, a byte such as 0xC3 would be negative and its shift would index before
    // kHex. As unsigned it gives 12 and 3, hence "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

common::Result<std::string> ResolveReference(const std::string& base,
                                             const std::string& reference) {
  UrlHandle h(curl_url());
  if (!h) return common::Fail("parse URL: out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) {
    return common::Fail(
        fmt::format("parse server URL \"{}\": {}", RedactURL(base), curl_url_strerror(rc)));
  }
  // With an absolute URL already in the handle, setting another URL resolves
  // it as a reference relative to the first.
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, reference.c_str(), 0); rc != CURLUE_OK) {
    return common::Fail(fmt::format("resolve \"{}\" against \"{}\": {}", reference, RedactURL(base),
                                    curl_url_strerror(rc)));
  }
  char* raw = nullptr;
  if (CURLUcode rc = curl_url_get(h.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
    return common::Fail(fmt::format("resolve \"{}\" against \"{}\": {}", reference, RedactURL(base),
                                    curl_url_strerror(rc)));
  }
  // The text from curl_url_get belongs to the caller and must go back through curl_free, so it is
  // owned before being copied.
  CurlString out(raw);
  return std::string(out.get());
}

std::string RedactURL(const std::string& url) {
  UrlHandle h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    // Not a URL libcurl accepts: hide whatever stands between "://" and an
    // "@" of the authority, so that a malformed URL never shows a password.
    auto start = url.find("://");
    if (start == std::string::npos) return url;
    start += 3;
    auto end = url.find_first_of("/?#", start);
    auto at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + "xxxxx" + url.substr(at);
  }
  char* password = nullptr;
  if (curl_url_get(h.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) return url;
  CurlString owned(password);
  if (curl_url_set(h.get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
  char* raw = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return url;
  CurlString out(raw);
  return std::string(out.get());
}

}  // namespace apispec_v2
