// The HTTP exchange as the REST client sees it: a prepared request, the
// answer that comes back, and the executor (HttpRequestDoer) that turns one
// into the other. The executor reads the whole answer before it returns, so a
// response holds its body as bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace apispec_v2 {

// Header fields in the order they were added. Names compare without regard to
// case ("content-type" finds "Content-Type"); each keeps the spelling it was
// added with, which is the spelling sent.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  // Adds a field, keeping any earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);
  // The first value of that name, or an empty text when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_{};
};

// Case-insensitive comparison of two header names.
bool EqualFold(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string Method{};  // "GET", "POST", "PUT", ...
  std::string URL{};     // absolute URL
  Headers Header{};
  std::optional<std::string> Body{};  // none: the request has no body at all
  // The caller's context: cancelling it, or passing its deadline, ends the
  // exchange with an error.
  common::Context Context = common::Context::Background();
};

struct HttpResponse {
  int StatusCode = 0;
  Headers Header{};
  std::string Body{};
};

// Sends one request and returns the whole answer, or an error saying what
// failed. A status other than 2xx is an answer, not an error. Implementations
// used by a shared client must allow several calls at the same time.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual common::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

}  // namespace apispec_v2
