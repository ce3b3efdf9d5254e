// URL building for the REST client: path parameters as single path segments,
// and operation paths resolved against the server URL (RFC 3986 relative
// references, through libcurl's URL API).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace apispec_v2 {

// The value percent-encoded as one path segment: unreserved characters
// (letters, digits, "-", ".", "_", "~") stay, every other byte becomes %XX in
// upper case, so "a/b c" becomes "a%2Fb%20c".
std::string EscapePathSegment(std::string_view value);

// Resolves `reference` (e.g. "./kavlos") against the absolute URL `base`. The
// base's own path stays in front: "http://h/core/api/" and "./kavlos" give
// "http://h/core/api/kavlos". Fails when `base` is not an absolute URL.
common::Result<std::string> ResolveReference(const std::string& base, const std::string& reference);

// The URL as it may appear in an error text: a password in it is replaced by
// "xxxxx". A text that is not a URL comes back unchanged.
std::string RedactURL(const std::string& url);

}  // namespace apispec_v2
