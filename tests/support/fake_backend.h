// A fake back end for tests: a real HTTP (or HTTPS) server on an ephemeral
// loopback port that records every request exactly as it arrived and answers
// from the test's script. Thread-safe: the server answers on its own workers
// while the test scripts and inspects it.
//
// In-process tests point the REST client at BaseUrl(); a test that runs the
// daemon as a child process passes BaseUrl() (plus any path prefix) in
// KAVLO_CORE_API_URL.
//
// Choosing an answer, first match wins:
//   1. the oldest answer queued with Enqueue() for the request's method and path;
//   2. the answer set with On() for that method and path;
//   3. the script set with SetScript();
//   4. 404 with a JSON body naming the request.
// Paths are matched as sent (percent-encoding kept), without the query.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apispec_v2/http.h"
#include "common/result.h"

namespace httplib {
class Server;
}

namespace testing_support {

struct RecordedRequest {
  std::string method{};
  std::string target{};  // the request-target as sent: path and query, percent-encoding kept
  std::string path{};    // `target` without the query
  // Sorted by name without regard to case; fields of one name in arrival order.
  apispec_v2::Headers headers{};
  std::string body{};

  // The first value of a header (name compared without case), "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Answer {
  enum class Kind {
    Normal,   // status, headers and body as given
    Hang,     // reads the request and never answers (until the back end stops)
    Endless,  // status 200 and a chunked body that never ends
  };

  int status = 200;
  std::string contentType = "application/json";  // empty: no Content-Type field
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // further fields, e.g. Location
  Kind kind = Kind::Normal;

  static Answer Json(int status, std::string body);
  static Answer Text(int status, std::string contentType, std::string body);
  static Answer Hang();
  static Answer Endless();
};

using Script = std::function<Answer(const RecordedRequest&)>;

struct FakeBackendOptions {
  // PEM files: with both set the back end speaks HTTPS with this certificate.
  std::string certFile{};
  std::string keyFile{};
};

class FakeBackend {
 public:
  FakeBackend();
  explicit FakeBackend(FakeBackendOptions options);
  ~FakeBackend();  // Stop()
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Listens on 127.0.0.1 at a port the system picks and serves on a thread of
  // its own. Fails with a text saying why when it cannot.
  common::Status Start();
  // Releases every hanging or endless answer, stops serving and waits for
  // the server's thread. Safe to call twice.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), no trailing slash.
  std::string BaseUrl() const;

  void Enqueue(const std::string& method, const std::string& path, Answer answer);
  void On(const std::string& method, const std::string& path, Answer answer);
  void SetScript(Script script);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  std::size_t Count(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests for method and path have arrived.
  bool WaitForRequests(const std::string& method, const std::string& path, std::size_t n,
                       std::chrono::milliseconds timeout) const;
  void ClearRequests();

 private:
  // Records `req` and chooses its answer in one hold of the lock: a test
  // that saw the request recorded and then queues an answer gets it for the
  // next request, never for this one. A script runs after, without the lock.
  Answer recordAndChoose(const RecordedRequest& req);
  void waitUntilStopping();

  const FakeBackendOptions options_;
  std::unique_ptr<httplib::Server> server_{};
  std::thread thread_{};
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_{};
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> queued_{};
  std::map<std::pair<std::string, std::string>, Answer> routes_{};
  Script script_{};
};

// A self-signed certificate for 127.0.0.1 and localhost with its key, made
// with the openssl command in a temporary directory that goes away with it.
class TestCertificate {
 public:
  static common::Result<std::unique_ptr<TestCertificate>> Make();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& certFile() const { return cert_; }
  const std::string& keyFile() const { return key_; }

 private:
  TestCertificate() = default;
  std::string dir_, cert_, key_;
};

}  // namespace testing_support
